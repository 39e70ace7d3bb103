#include "data/value/currency_format.h"

namespace veltrane {

namespace {

struct CurrencyStyle {
    const char16_t *code;
    const char16_t *symbol;
    int decimals;
};

// The currencies a book shop prices in; the simple symbol of each (the dollar
// sign for every dollar, as a shop's own page writes it).
constexpr CurrencyStyle kCurrencies[] = {
    {u"USD", u"$", 2},   {u"CAD", u"$", 2},   {u"AUD", u"$", 2},   {u"NZD", u"$", 2},  {u"MXN", u"$", 2},
    {u"SGD", u"$", 2},   {u"HKD", u"$", 2},   {u"EUR", u"€", 2},   {u"GBP", u"£", 2},  {u"JPY", u"¥", 0},
    {u"CNY", u"¥", 2},   {u"INR", u"₹", 2},   {u"KRW", u"₩", 0},   {u"BRL", u"R$", 2}, {u"RUB", u"₽", 2},
    {u"TRY", u"₺", 2},   {u"ILS", u"₪", 2},   {u"PHP", u"₱", 2},   {u"PLN", u"zł", 2}, {u"ZAR", u"R", 2},
    {u"SEK", u"kr", 2},  {u"NOK", u"kr", 2},  {u"DKK", u"kr", 2},
};

} // namespace

QString simpleCurrency(double amount, const QString &currencyCode, const QLocale &locale)
{
    const QString code = currencyCode.trimmed().isEmpty() ? QStringLiteral("USD") : currencyCode.trimmed().toUpper();
    for (const CurrencyStyle &style : kCurrencies) {
        if (code == QStringView(style.code))
            return locale.toCurrencyString(amount, QString::fromUtf16(style.symbol), style.decimals);
    }
    // A blank between code and number, on whichever side the locale puts it.
    return locale.toCurrencyString(amount, code + QLatin1Char(' '), 2).trimmed();
}

} // namespace veltrane
