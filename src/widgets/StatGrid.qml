import QtQuick
import Veltrane.theme
import Veltrane.widgets

// Tiles in rows of equal-width cells; the column count follows the width
// and the text scale. Each cell of a row is as tall as the row's tallest
// tile; a short last row keeps the common width.
Item {
    id: root

    // The text scale factor in force (1 for normal text): the desktop's.
    property real textScale: AppTheme.textScale
    readonly property int columns: ViewText.statGridColumns(width, textScale)
    readonly property var tiles: {
        const list = []
        for (let i = 0; i < children.length; ++i) {
            const item = children[i]
            if (!(item instanceof Repeater) && item.visible !== false)
                list.push(item)
        }
        return list
    }

    implicitHeight: _height

    property real _height: 0
    property bool _pending: false

    function _scheduleLayout() {
        if (_pending)
            return
        _pending = true
        Qt.callLater(_layout)
    }

    function _layout() {
        _pending = false
        const heights = tiles.map(t => t.implicitHeight)
        const cells = ViewText.statGridCells(width, textScale, heights)
        for (let i = 0; i < tiles.length; ++i) {
            const c = cells[i]
            tiles[i].x = c.x
            tiles[i].y = c.y
            tiles[i].width = c.width
            tiles[i].height = c.height
        }
        _height = ViewText.statGridHeight(width, textScale, heights)
    }

    property var _watched: []

    onTilesChanged: {
        for (const t of tiles) {
            if (_watched.indexOf(t) < 0) {
                t.implicitHeightChanged.connect(root._scheduleLayout)
                _watched.push(t)
            }
        }
        _scheduleLayout()
    }
    onWidthChanged: _scheduleLayout()
    onTextScaleChanged: _scheduleLayout()
    Component.onCompleted: _layout()
}
