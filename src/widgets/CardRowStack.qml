import QtQuick

// Rows stacked at full width in one card without outer margin, a divider
// (made from `divider`) between each pair of neighbouring visible rows.
StyledCard {
    id: root

    default property list<Item> rows
    property Component divider

    // The widest row's natural width: rows themselves take the card's width.
    implicitWidth: {
        let widest = 0
        for (let i = 0; i < rows.length; ++i)
            widest = Math.max(widest, rows[i].implicitWidth)
        return widest
    }
    implicitHeight: column.implicitHeight

    Column {
        id: column
        objectName: "row-stack"
        width: root.width
    }

    property var _dividers: []
    // A stack whose view went away before a queued rebuild ran (a page
    // popped in the same step it changed) must not make dividers from a
    // context that is gone.
    property bool _gone: false

    function _visibleBefore(index) {
        for (let i = 0; i < index; ++i) {
            if (root.rows[i].visible)
                return true
        }
        return false
    }

    function _rebuild() {
        if (_gone)
            return
        // Detach everything first so the column gets rows and dividers in order.
        for (const d of _dividers) {
            d.parent = null
            d.destroy()
        }
        for (let i = 0; i < rows.length; ++i)
            rows[i].parent = null
        const made = []
        for (let i = 0; i < rows.length; ++i) {
            const row = rows[i]
            if (i > 0 && divider) {
                const index = i
                const d = divider.createObject(column, {
                    width: Qt.binding(() => column.width),
                    visible: Qt.binding(() => root.rows[index].visible && root._visibleBefore(index))
                })
                made.push(d)
            }
            row.parent = column
            row.width = Qt.binding(() => column.width)
        }
        _dividers = made
    }

    onRowsChanged: Qt.callLater(_rebuild)
    Component.onCompleted: _rebuild()
    Component.onDestruction: _gone = true
}
