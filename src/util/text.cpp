#include "util/text.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace veltrane {

bool isTrimmable(char32_t c) noexcept
{
    return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160 || c == 5760
        || (c >= 8192 && c <= 8202) || c == 8232 || c == 8233 || c == 8239 || c == 8287
        || c == 12288 || c == 65279;
}

QString trimText(const QString &text)
{
    const QStringView trimmed = trimView(text);
    if (trimmed.size() == text.size())
        return text;
    return trimmed.toString();
}

QStringView trimView(QStringView text) noexcept
{
    // None of the trimmable code points lies outside the BMP, so UTF-16 units suffice.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text[begin].unicode()))
        ++begin;
    while (end > begin && isTrimmable(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin);
}

QString utf8Text(const char *data, qsizetype size)
{
    // Only a text that begins with the mark's bytes takes the decoder.
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    if (size < 3 || bytes[0] != 0xEF || bytes[1] != 0xBB || bytes[2] != 0xBF)
        return QString::fromUtf8(data, size);
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decode(QByteArrayView(data, size));
}

const QString &trimCharacters()
{
    static const QString chars = [] {
        QString s;
        for (char32_t c = 0; c <= 0xFFFF; ++c)
            if (isTrimmable(c))
                s.append(QChar(char16_t(c)));
        return s;
    }();
    return chars;
}

QString displayText(const QString &text, qsizetype limit)
{
    limit = std::max<qsizetype>(limit, 0);
    if (text.size() <= limit)
        return text;
    // Only a short window around the cut is searched for a character
    // boundary: a finder over the whole text would read all of it.
    constexpr qsizetype kWindow = 32;
    qsizetype from = std::max<qsizetype>(0, limit - kWindow);
    if (from > 0 && text[from].isLowSurrogate())
        --from;
    const qsizetype to = std::min<qsizetype>(text.size(), limit + kWindow);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData() + from, to - from);
    finder.setPosition(limit - from);
    qsizetype cut = limit;
    if (!finder.isAtBoundary()) {
        const qsizetype previous = finder.toPreviousBoundary();
        // The window's start is a boundary to the finder, not necessarily
        // to the text: a character longer than the window is cut between
        // code points instead.
        if (previous > 0 || from == 0)
            cut = from + previous;
        else if (text[limit].isLowSurrogate() && text[limit - 1].isHighSurrogate())
            cut = limit - 1;
    }
    QString out;
    out.reserve(cut + 1);
    out.append(QStringView(text).first(cut));
    out.append(QChar(0x2026));
    return out;
}

} // namespace veltrane
