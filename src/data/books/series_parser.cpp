#include "data/books/series_parser.h"

#include "util/text.h"

#include <QRegularExpression>

#include <charconv>
#include <cmath>

namespace veltrane {

namespace {

// Titles treat exactly these code points as whitespace (PCRE's own \s set
// differs), so the patterns spell the class out.
#define VT_WS "[\\x{0009}-\\x{000D}\\x{0020}\\x{00A0}\\x{1680}\\x{2000}-\\x{200A}" \
              "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"
// Markers match ASCII case-insensitively only: a case-insensitive option
// would also fold non-ASCII look-alikes such as the Kelvin sign into "k".
#define VT_MARKER "(?:#|[Bb][Oo][Oo][Kk]|[Vv][Oo][Ll]\\.?|[Vv][Oo][Ll][Uu][Mm][Ee]|[Nn][Oo]\\.?)"
#define VT_NUMBER "([0-9]+(?:\\.[0-9]+)?)"

const QRegularExpression &bracketedPattern()
{
    static const QRegularExpression re(QStringLiteral(
        "[(\\[]([^()\\[\\]]+?),?" VT_WS "*" VT_MARKER VT_WS "*" VT_NUMBER "[)\\]]"));
    return re;
}

const QRegularExpression &trailingPattern()
{
    // "." excludes the line terminators a title may carry, and \z is the very
    // end: "$" would also match before a final line feed.
    static const QRegularExpression re(QStringLiteral(
        "(?:" VT_WS "[-\\x{2013}\\x{2014}:]" VT_WS ")([^\\n\\r\\x{2028}\\x{2029}]+?),?" VT_WS "+"
        VT_MARKER VT_WS "*" VT_NUMBER "\\z"));
    return re;
}

#undef VT_WS
#undef VT_MARKER
#undef VT_NUMBER

std::optional<double> readNumber(const QString &digits)
{
    const std::string text = digits.toStdString(); // ASCII digits and at most one point
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<QString> cleanName(const QString &raw)
{
    QString name = trimText(raw);
    if (name.endsWith(QLatin1Char(',')))
        name.chop(1);
    name = trimText(name);
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

} // namespace

const SeriesParse &SeriesParse::none()
{
    static const SeriesParse empty;
    return empty;
}

SeriesParse parseSeriesFromTitle(const QString &title)
{
    QRegularExpressionMatch match = bracketedPattern().match(title);
    if (!match.hasMatch())
        match = trailingPattern().match(title);
    if (!match.hasMatch())
        return SeriesParse::none();

    const std::optional<double> number = readNumber(match.captured(2));
    // A number too long for a double is no series position; better no series
    // than an infinite one.
    if (!number)
        return SeriesParse::none();
    return SeriesParse{cleanName(match.captured(1)), number};
}

} // namespace veltrane
