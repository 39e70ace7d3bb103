/*
 * Checks the stat grid's geometry: a column count chosen from width and text scale, then cell
 * rectangles and a total height built from the tile heights. Gaps of 12 separate both columns and
 * rows.
 */
#include "widgets/stat_grid_layout.h"

#include <gtest/gtest.h>

using namespace veltrane;

TEST(StatGrid, ColumnsFollowWidthAndTextScale)
{
    struct Case {
        qreal width, textScale;
        int columns;
    };
    // Widths on a threshold get the larger count: 900 and 600 for normal text, 480 for large text.
    const Case cases[] = {
        {950, 1.0, 4}, {900, 1.0, 4}, {899, 1.0, 3}, {600, 1.0, 3}, {599, 1.0, 2}, {100, 1.0, 2},
        // 1.4 itself is still normal text.
        {950, 1.4, 4},
        {950, 1.5, 2}, {480, 1.5, 2}, {479, 1.5, 1}, {400, 1.5, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(statGridColumns(c.width, c.textScale), c.columns) << c.width << " @" << c.textScale;
}

TEST(StatGrid, ShortLastRowKeepsTheCommonCellWidth)
{
    const StatGridLayout g = layoutStatGrid(950, 1.0, {80, 100, 90, 80, 70});
    ASSERT_EQ(g.columns, 4);
    ASSERT_EQ(g.cells.size(), 5);
    // Four columns have three gaps, so a cell is (950 - 36) / 4 = 228.5 wide and the second starts
    // at 240.5.
    const qreal cell = (950 - 3 * 12) / 4.0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(g.cells[i].x(), i * (cell + 12));
        EXPECT_DOUBLE_EQ(g.cells[i].y(), 0);
        EXPECT_DOUBLE_EQ(g.cells[i].width(), cell);
        // Every cell is as tall as the row's tallest tile.
        EXPECT_DOUBLE_EQ(g.cells[i].height(), 100);
    }
    // The fifth tile wraps and takes its height from its own row, not the 100 above.
    EXPECT_DOUBLE_EQ(g.cells[4].x(), 0);
    EXPECT_DOUBLE_EQ(g.cells[4].y(), 100 + 12);
    EXPECT_DOUBLE_EQ(g.cells[4].width(), cell);
    EXPECT_DOUBLE_EQ(g.cells[4].height(), 70);
    EXPECT_DOUBLE_EQ(g.height, 100 + 12 + 70);
}

TEST(StatGrid, LargeTextOnANarrowGridStacksOneTilePerRow)
{
    const StatGridLayout g = layoutStatGrid(400, 1.5, {60, 50, 40});
    ASSERT_EQ(g.columns, 1);
    EXPECT_DOUBLE_EQ(g.cells[0].width(), 400);
    EXPECT_DOUBLE_EQ(g.cells[1].y(), 72);
    // Each offset adds the previous height and a gap: 60 + 12 = 72, then 50 + 12 = 62 more. No gap
    // follows the last row.
    EXPECT_DOUBLE_EQ(g.cells[2].y(), 72 + 62);
    EXPECT_DOUBLE_EQ(g.height, 60 + 12 + 50 + 12 + 40);

    EXPECT_DOUBLE_EQ(layoutStatGrid(400, 1.0, {}).height, 0);
}
