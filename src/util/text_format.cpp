#include "util/text_format.h"

#include <QDateTime>
#include <QLocale>

namespace veltrane {

namespace {

const QLocale &usLocale()
{
    // Made at the first use and kept for the life of the process.
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

// CLDR's en-US time pattern puts a narrow no-break space between the minutes
// and the day period, so "3:07 PM" never wraps apart.
constexpr char16_t kDayPeriodSeparator = u'\u202F';

QString monthDayYear(const QDateTime &local)
{
    const QDate d = local.date();
    // Abbreviated month names of en-US ("Sep", not "Sept"); the year at full length.
    return QStringLiteral("%1 %2, %3")
        .arg(usLocale().monthName(d.month(), QLocale::ShortFormat))
        .arg(d.day())
        .arg(d.year());
}

QString hourMinute(const QDateTime &local)
{
    const QTime t = local.time();
    const int hour12 = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    return QStringLiteral("%1:%2")
               .arg(hour12)
               .arg(t.minute(), 2, 10, QLatin1Char('0'))
        + QChar(kDayPeriodSeparator)
        + (t.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

} // namespace

QString count(qint64 n)
{
    return usLocale().toString(n);
}

QString plural(qint64 n, const QString &singular, const QString &pluralNoun)
{
    const QString noun = n == 1 ? singular
                                : (pluralNoun.isEmpty() ? singular + QLatin1Char('s') : pluralNoun);
    return count(n) + QLatin1Char(' ') + noun;
}

QString copies(qint64 n)
{
    return plural(n, QStringLiteral("copy"), QStringLiteral("copies"));
}

QString friendlyDate(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    return monthDayYear(time.toLocalTime());
}

QString friendlyDate(qint64 epochMs)
{
    return friendlyDate(QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC));
}

QString friendlyDateTime(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    const QDateTime local = time.toLocalTime();
    return monthDayYear(local) + QLatin1Char(' ') + hourMinute(local);
}

QString friendlyDateTime(qint64 epochMs)
{
    return friendlyDateTime(QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC));
}

} // namespace veltrane
