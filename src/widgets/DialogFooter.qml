import QtQuick
import QtQuick.Layouts

// The button row at the foot of a dialog: the same margins and spacing in
// every dialog, and buttons of one height on one baseline. Put an
// `Item { Layout.fillWidth: true }` where the row should part.
Item {
    id: footer

    default property alias buttons: row.data
    readonly property real sideMargin: 16

    implicitWidth: row.implicitWidth + 2 * sideMargin
    implicitHeight: row.implicitHeight + 8 + 16

    RowLayout {
        id: row
        x: footer.sideMargin
        y: 8
        width: footer.width - 2 * footer.sideMargin
        spacing: 8
    }
}
