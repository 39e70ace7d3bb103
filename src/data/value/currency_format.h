#pragma once

#include <QLocale>
#include <QString>

namespace veltrane {

// An amount in the simple currency form of `locale`: the currency's symbol
// and its usual number of decimals, in the locale's number format ("$12.99",
// "€8.50", "¥1,200"). QLocale knows the symbol of its own currency only, so
// the symbols and decimals come from a table of ours; a code outside it is
// shown as its own symbol ("CHF 12.00"). No code means US dollars.
QString simpleCurrency(double amount, const QString &currencyCode, const QLocale &locale = QLocale());

} // namespace veltrane
