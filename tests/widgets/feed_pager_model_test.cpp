/*
 * Checks how page, page size, row count and total become the pager's visibility, range label and
 * button states, first through the plain function feedPagerState() and then through
 * FeedPagerModel, whose setters announce changes with inputsChanged.
 */
#include "widgets/feed_pager_model.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace veltrane;

TEST(FeedPager, StateForEachPage)
{
    struct Case {
        qint64 page, pageSize, rows, total;
        bool shown;
        QString label;
        bool previous, next;
    };
    // Pages count from zero, labels from one: page 19 of 50 rows starts at 19 * 50 + 1 = 951 and
    // ends at 950 + 50 = 1,000. Next stays enabled while that end is below the total. With no rows
    // the label reads 0–0, not 1–0.
    const Case cases[] = {
        // One page that fits takes no space at all.
        {0, 50, 50, 50, false, QString::fromUtf8("1\u201350 of 50"), false, false},
        {0, 50, 0, 0, false, QString::fromUtf8("0\u20130 of 0"), false, false},
        {0, 50, 50, 51, true, QString::fromUtf8("1\u201350 of 51"), false, true},
        {1, 50, 1, 51, true, QString::fromUtf8("51\u201351 of 51"), true, false},
        {1, 50, 50, 150, true, QString::fromUtf8("51\u2013100 of 150"), true, true},
        {2, 50, 50, 150, true, QString::fromUtf8("101\u2013150 of 150"), true, false},
        // Row numbers and the total are grouped like every other count.
        {19, 50, 50, 1234, true, QString::fromUtf8("951\u20131,000 of 1,234"), true, true},
        {24, 50, 34, 1234, true, QString::fromUtf8("1,201\u20131,234 of 1,234"), true, false},
    };
    for (const Case &c : cases) {
        const FeedPagerState s = feedPagerState(c.page, c.pageSize, c.rows, c.total);
        const auto where = testing::Message() << "page " << c.page << " total " << c.total;
        EXPECT_EQ(s.shown, c.shown) << where;
        EXPECT_EQ(s.rangeLabel, c.label) << where;
        EXPECT_EQ(s.previousEnabled, c.previous) << where;
        EXPECT_EQ(s.nextEnabled, c.next) << where;
    }
}

TEST(FeedPager, ModelFollowsItsInputs)
{
    FeedPagerModel model;
    QSignalSpy spy(&model, &FeedPagerModel::inputsChanged);
    EXPECT_FALSE(model.shown());
    // No page size is set, so these expectations also rely on the model's default of 50.
    model.setRowCount(50);
    model.setTotal(51);
    EXPECT_TRUE(model.shown());
    EXPECT_EQ(model.rangeLabel(), QString::fromUtf8("1\u201350 of 51"));
    EXPECT_EQ(model.nextPage(), 1);
    // Page and row count arrive separately, so the label is read only once both describe the
    // second page.
    model.setPage(1);
    model.setRowCount(1);
    EXPECT_EQ(model.rangeLabel(), QString::fromUtf8("51\u201351 of 51"));
    EXPECT_EQ(model.previousPage(), 0);
    EXPECT_FALSE(model.nextEnabled());
    // One notice for each of the four setter calls that changed a value.
    EXPECT_EQ(spy.count(), 4);
    model.setTotal(51); // unchanged: no notice
    EXPECT_EQ(spy.count(), 4);
}
