/*
 * Chooses the column count, then places the tiles row by row, running y down the grid so that its
 * final value is the total height.
 */
#include "widgets/stat_grid_layout.h"

#include <algorithm>

namespace veltrane {

int statGridColumns(qreal width, qreal textScale)
{
    // Large text is decided first, so its cap of two columns holds at any width.
    if (textScale > 1.4)
        return width >= 480 ? 2 : 1;
    if (width >= 900)
        return 4;
    if (width >= 600)
        return 3;
    return 2;
}

StatGridLayout layoutStatGrid(qreal width, qreal textScale, const QList<qreal> &tileHeights)
{
    StatGridLayout layout;
    layout.columns = statGridColumns(width, textScale);
    const int columns = layout.columns;
    // Width 600 at scale 1 gives 3 columns of (600 - 24) / 3 = 192, starting at 0, 204 and 408.
    // The floor of 0 covers widths smaller than the gaps.
    const qreal cellWidth = std::max<qreal>(0, (width - kStatGridSpacing * (columns - 1)) / columns);

    qreal y = 0;
    for (qsizetype rowStart = 0; rowStart < tileHeights.size(); rowStart += columns) {
        const qsizetype rowEnd = std::min<qsizetype>(rowStart + columns, tileHeights.size());
        qreal rowHeight = 0;
        for (qsizetype i = rowStart; i < rowEnd; ++i)
            rowHeight = std::max(rowHeight, tileHeights[i]);
        // No gap before the first row or after the last; an empty list has height 0.
        if (rowStart > 0)
            y += kStatGridSpacing;
        for (qsizetype i = rowStart; i < rowEnd; ++i) {
            const auto column = static_cast<int>(i - rowStart);
            layout.cells.append(QRectF(column * (cellWidth + kStatGridSpacing), y, cellWidth, rowHeight));
        }
        y += rowHeight;
    }
    layout.height = y;
    return layout;
}

} // namespace veltrane
