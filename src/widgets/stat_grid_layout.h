#pragma once

#include <QList>
#include <QRectF>

namespace veltrane {

// Columns of a statistics grid for the width it has and the text scale:
// large text gets fewer, wider cells.
int statGridColumns(qreal width, qreal textScale);

// Cells of a statistics grid: equal widths, 12 between cells and rows, each
// row as tall as its tallest tile. A short last row keeps the common width.
struct StatGridLayout {
    int columns = 1;
    QList<QRectF> cells; // one per tile, in tile order
    qreal height = 0;
};

inline constexpr qreal kStatGridSpacing = 12;

StatGridLayout layoutStatGrid(qreal width, qreal textScale, const QList<qreal> &tileHeights);

} // namespace veltrane
