/*
 * Checks DatePickerModel's date arithmetic and month navigation through ISO date strings. The
 * model holds a selected day and a month on show: choosing or moving a day brings its month on
 * show, while showMonths() leaves the selection alone. Both stay within 1900-01-01 to 2200-01-01,
 * inclusive.
 */
#include "widgets/date_picker_model.h"

#include <gtest/gtest.h>

using namespace veltrane;

TEST(DatePickerModel, MovesStayWithinTheBoundsAndTheMonthsLength)
{
    struct Case {
        const char *name;
        const char *start;
        int days;
        int months;
        const char *selected;
    };
    // Each row moves by days or by months, not both, so a wrong result points to one operation. A
    // month step keeps the day number where it can: January 31 becomes February 28, or 29 in 2028.
    // Bounds apply to the result, so 2199-12-20 plus a month would be 2200-01-20 and is pulled
    // back to 2200-01-01.
    const Case cases[] = {
        {"a day back", "2026-12-14", -1, 0, "2026-12-13"},
        {"a week on across the year", "2026-12-28", 7, 0, "2027-01-04"},
        {"a month on from the 31st", "2027-01-31", 0, 1, "2027-02-28"},
        {"a leap February", "2028-01-31", 0, 1, "2028-02-29"},
        {"before the first day", "1900-01-03", -7, 0, "1900-01-01"},
        {"past the last day", "2199-12-20", 0, 1, "2200-01-01"},
        {"a start outside the bounds", "1850-06-01", 0, 0, "1900-01-01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DatePickerModel picker;
        picker.start(QString::fromLatin1(c.start));
        picker.moveDays(c.days);
        picker.moveMonths(c.months);
        EXPECT_EQ(picker.selected(), QString::fromLatin1(c.selected));
        // The chosen day's month is the one on show.
        EXPECT_EQ(picker.month(), picker.selectedMonth());
        EXPECT_EQ(picker.year(), picker.selectedYear());
    }
}

TEST(DatePickerModel, ShownMonthsAndChoicesAtTheEdges)
{
    DatePickerModel picker;
    picker.start(QStringLiteral("1900-01-15"));
    EXPECT_EQ(picker.monthTitle(), QStringLiteral("January 1900"));
    EXPECT_EQ(picker.selectedText(), QStringLiteral("Monday, Jan 15, 1900"));
    EXPECT_FALSE(picker.canShowPrevious());
    // January 1900 holds the first allowed day, so this step is dropped, and the next three months
    // count from January to April.
    picker.showMonths(-1);
    EXPECT_EQ(picker.monthTitle(), QStringLiteral("January 1900"));
    picker.showMonths(3);
    EXPECT_EQ(picker.monthTitle(), QStringLiteral("April 1900"));
    EXPECT_EQ(picker.selected(), QStringLiteral("1900-01-15")) << "showing a month chooses nothing";

    picker.start(QStringLiteral("2200-01-01"));
    EXPECT_FALSE(picker.canShowNext());
    EXPECT_FALSE(picker.isSelectable(2200, 1, 2));
    // Inside the bounds, but February has no 30th, so the date must also exist.
    EXPECT_FALSE(picker.isSelectable(2026, 2, 30));
    EXPECT_TRUE(picker.isSelectable(1900, 1, 1));
    picker.select(2200, 1, 2);
    EXPECT_EQ(picker.selected(), QStringLiteral("2200-01-01"));
    picker.select(2026, 3, 5);
    EXPECT_EQ(picker.selected(), QStringLiteral("2026-03-05"));
    EXPECT_EQ(picker.monthTitle(), QStringLiteral("March 2026"));
}
