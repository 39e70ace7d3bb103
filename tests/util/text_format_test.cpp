/*
 * Checks the exact text that counts, plurals, dates and times are shown as. Dates start as fixed
 * UTC instants and are formatted under a time zone set for the enclosing scope, so the expected
 * text does not depend on the machine's own zone.
 */
#include "util/text_format.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

using namespace veltrane;

namespace {

// Puts the process in another time zone for one test and restores it after.
class ScopedTimeZone {
public:
    // The zone belongs to the whole process, so two of these must not overlap on different
    // threads. The old value is kept before it is overwritten.
    explicit ScopedTimeZone(const char *tz)
    {
        if (qEnvironmentVariableIsSet("TZ"))
            m_saved = qgetenv("TZ");
        qputenv("TZ", tz);
        // Makes the C library read the changed variable again.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // An empty optional means TZ was not set at all, so it is removed again rather than left
        // as an empty string.
        if (m_saved)
            qputenv("TZ", *m_saved);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    std::optional<QByteArray> m_saved;
};

qint64 utcMs(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC).toMSecsSinceEpoch();
}

// The narrow no-break space expected between the time and AM or PM; an ordinary space would fail
// the comparison.
const QString nnbsp = QString(QChar(0x202F));

} // namespace

TEST(TextFormat, CountGroupsThousandsWithCommas)
{
    EXPECT_EQ(count(0), "0");
    EXPECT_EQ(count(999), "999");
    EXPECT_EQ(count(1000), "1,000");
    EXPECT_EQ(count(1234567), "1,234,567");
    EXPECT_EQ(count(-1234), "-1,234");
}

TEST(TextFormat, PluralTakesTheSingularOnlyForExactlyOne)
{
    struct Case {
        qint64 n;
        QString singular, pluralNoun, expected;
    };
    // An empty plural noun means the singular plus "s". Zero and -1 take the plural too, and 1234
    // is grouped as in count.
    const Case cases[] = {
        {1, "book", {}, "1 book"},
        {0, "book", {}, "0 books"},
        {-1, "book", {}, "-1 books"},
        {2, "book", {}, "2 books"},
        {1234, "book", {}, "1,234 books"},
        {1, "shelf", "shelves", "1 shelf"},
        {2, "shelf", "shelves", "2 shelves"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(plural(c.n, c.singular, c.pluralNoun), c.expected) << c.n;

    EXPECT_EQ(copies(1), "1 copy");
    EXPECT_EQ(copies(3), "3 copies");
    EXPECT_EQ(copies(1234), "1,234 copies");
    EXPECT_EQ(copies(0), "0 copies");
}

TEST(TextFormat, FriendlyDateIsTheLocalCalendarDay)
{
    // 23:30 UTC on Dec 15 is still the 15th in New York but the 16th in Tokyo.
    const qint64 lateUtc = utcMs(2026, 12, 15, 23, 30);
    {
        // In a POSIX zone string a positive offset lies west of Greenwich, so "EST+5" is UTC-5 and
        // the instant is 18:30 on the 15th.
        ScopedTimeZone tz("EST+5");
        EXPECT_EQ(friendlyDate(lateUtc), "Dec 15, 2026");
    }
    {
        // Nine hours ahead of UTC, the same instant is 08:30 on the 16th.
        ScopedTimeZone tz("JST-9");
        EXPECT_EQ(friendlyDate(lateUtc), "Dec 16, 2026");
    }
    // 00:30 UTC on New Year's Day is the last day of the old year in Los Angeles.
    {
        // Eight hours back from 00:30 is 16:30 on the day before, which changes the year as well.
        ScopedTimeZone tz("PST+8");
        EXPECT_EQ(friendlyDate(utcMs(2026, 1, 1, 0, 30)), "Dec 31, 2025");
    }
    {
        ScopedTimeZone tz("UTC0");
        EXPECT_EQ(friendlyDate(utcMs(2026, 9, 5, 12, 0)), "Sep 5, 2026");
        EXPECT_EQ(friendlyDate(QDateTime(QDate(2026, 5, 1), QTime(8, 0), Qt::UTC)), "May 1, 2026");
    }
}

TEST(TextFormat, FriendlyDateTimeAddsTheTwelveHourTime)
{
    ScopedTimeZone tz("EST+5");
    struct Case {
        qint64 utc;
        QString expected;
    };
    // Local time is UTC less five hours: 20:07 becomes 15:07, shown as 3:07 PM. Hour 0 and hour 12
    // are both written as 12, and the last row falls back to the 16th.
    const Case cases[] = {
        {utcMs(2026, 12, 15, 20, 7), "Dec 15, 2026 3:07" + nnbsp + "PM"},
        {utcMs(2026, 12, 16, 5, 0), "Dec 16, 2026 12:00" + nnbsp + "AM"},  // midnight
        {utcMs(2026, 12, 16, 17, 0), "Dec 16, 2026 12:00" + nnbsp + "PM"}, // noon
        {utcMs(2026, 12, 16, 14, 59), "Dec 16, 2026 9:59" + nnbsp + "AM"},
        {utcMs(2026, 12, 17, 4, 59), "Dec 16, 2026 11:59" + nnbsp + "PM"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(friendlyDateTime(c.utc), c.expected) << c.expected.toStdString();
}
