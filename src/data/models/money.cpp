#include "data/models/money.h"

#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdint>

namespace veltrane {

namespace {

const QString kUsd = QStringLiteral("USD");

[[noreturn]] void throwNotAnAmount()
{
    throw FormatError(QStringLiteral("Enter a USD amount with two decimal places."));
}

bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// Hundredths of a non-negative finite double, rounded from its exact binary
// value with an exact half going up. Decimal formatting (printf "%.2f")
// rounds ties to even and so turns 0.125 into 0.12; this works on the
// integer mantissa instead. Only called for values up to one million.
std::uint64_t exactCentsHalfUp(double value)
{
    if (value == 0.0)
        return 0;
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent); // value = fraction * 2^exponent
    // 53 significant bits as an integer: value = mantissa * 2^(exponent - 53).
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53;
    const std::uint64_t scaled = mantissa * 100; // < 2^60, no overflow
    if (shift >= 0)
        return scaled << shift; // value is an integer here, at most 1e6
    const int down = -shift;
    if (down >= 62)
        return 0; // scaled / 2^down < 1/4: far below half a cent
    const std::uint64_t whole = scaled >> down;
    const std::uint64_t rest = scaled & ((std::uint64_t(1) << down) - 1);
    const std::uint64_t half = std::uint64_t(1) << (down - 1);
    return rest >= half ? whole + 1 : whole;
}

QString centsText(std::uint64_t cents)
{
    const std::uint64_t minor = cents % 100;
    return QString::number(cents / 100) + QLatin1Char('.')
        + QLatin1Char(char('0' + minor / 10)) + QLatin1Char(char('0' + minor % 10));
}

} // namespace

Money Money::parse(const QString &text, const QString &currency)
{
    if (currency != kUsd)
        throwNotAnAmount();

    // ^(0|[1-9]\d{0,6})\.\d{2}$ over the whole text, ASCII digits only; no
    // trimming, sign, grouping or other decimal mark.
    const qsizetype n = text.size();
    if (n < 4 || n > 10 || text.at(n - 3) != QLatin1Char('.'))
        throwNotAnAmount();
    const qsizetype unitDigits = n - 3;
    if (unitDigits > 1 && text.at(0) == QLatin1Char('0'))
        throwNotAnAmount();
    qint64 units = 0;
    for (qsizetype i = 0; i < unitDigits; ++i) {
        if (!isAsciiDigit(text.at(i)))
            throwNotAnAmount();
        units = units * 10 + (text.at(i).unicode() - u'0');
    }
    if (!isAsciiDigit(text.at(n - 2)) || !isAsciiDigit(text.at(n - 1)))
        throwNotAnAmount();
    const qint64 cents
        = units * 100 + (text.at(n - 2).unicode() - u'0') * 10 + (text.at(n - 1).unicode() - u'0');

    if (cents > kMaxCents)
        throw FormatError(QStringLiteral("Amount exceeds 1,000,000 USD."));
    return Money(cents);
}

std::optional<Money> Money::parseTyped(const QString &typed, const QString &shapeMessage, LeadingZero leadingZero)
{
    const QString text = trimText(typed);
    if (text.isEmpty())
        return std::nullopt;
    // ASCII digits only: \d would take any script's digits.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,7})(\\.([0-9]{1,2}))?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    const QString units = match.captured(1);
    if (!match.hasMatch()
        || (leadingZero == LeadingZero::shapeMessage && units.size() > 1 && units.startsWith(u'0')))
        throw FormatError(shapeMessage);
    QString decimals = match.captured(3);
    while (decimals.size() < 2)
        decimals.append(QLatin1Char('0'));
    return parse(units + QLatin1Char('.') + decimals, kUsd);
}

Money Money::fromLegacy(double value)
{
    if (!std::isfinite(value) || value < 0.0 || value > 1e6)
        throw FormatError(QStringLiteral("Invalid saved amount."));
    // -0.0 passes the checks above and is zero; exactCentsHalfUp gives it no
    // sign, so it reads as 0.00 rather than failing as "-0.00".
    return parse(centsText(exactCentsHalfUp(std::fabs(value))));
}

QString Money::amount() const
{
    return centsText(static_cast<std::uint64_t>(m_cents));
}

Json Money::toJson() const
{
    Json out = Json::object();
    out["amount"] = toStd(amount());
    out["currency"] = toStd(m_currency);
    return out;
}

} // namespace veltrane
