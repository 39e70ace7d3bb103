#include "data/models/isbn.h"

namespace veltrane {

namespace {

// The whitespace that ISBN input may carry between its groups. Unlike
// trimming, U+0085 is not part of it.
bool isIsbnBlank(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool isIsbnDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// EAN-13 check digit of the first twelve digits of `digits`.
int ean13CheckDigit(const QString &digits)
{
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += (digits.at(i).unicode() - u'0') * (i % 2 == 0 ? 1 : 3);
    return (10 - sum % 10) % 10;
}

} // namespace

std::optional<QString> canonicalIsbn13(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;

    QString compact;
    compact.reserve(text->size());
    for (QChar ch : *text) {
        const char16_t c = ch.unicode();
        if (isIsbnBlank(c) || c == u'-')
            continue;
        // Only the check character's case matters: anything else that is not
        // an ASCII digit makes the text invalid whatever its case.
        compact.append(c == u'x' ? QChar(u'X') : ch);
    }

    if (compact.size() == 10) {
        int sum = 0;
        for (int i = 0; i < 10; ++i) {
            const char16_t c = compact.at(i).unicode();
            int value;
            if (isIsbnDigit(c))
                value = c - u'0';
            else if (c == u'X' && i == 9)
                value = 10;
            else
                return std::nullopt;
            sum += value * (10 - i);
        }
        if (sum % 11 != 0)
            return std::nullopt;
        QString isbn13 = QStringLiteral("978") + compact.left(9);
        isbn13.append(QChar(char16_t(u'0' + ean13CheckDigit(isbn13))));
        return isbn13;
    }

    if (compact.size() == 13) {
        for (QChar ch : compact)
            if (!isIsbnDigit(ch.unicode()))
                return std::nullopt;
        if (!compact.startsWith(QLatin1String("978")) && !compact.startsWith(QLatin1String("979")))
            return std::nullopt;
        if (compact.at(12).unicode() - u'0' != ean13CheckDigit(compact))
            return std::nullopt;
        return compact;
    }

    return std::nullopt;
}

} // namespace veltrane
