import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme

// Stands in for the open library's sync-status row until the account sync
// subsystem builds it; it keeps the row's place at the foot of the sidebar.
Item {
    id: root

    readonly property var themeData: AppTheme.current

    objectName: "sync-status-tile"
    implicitHeight: 56

    Label {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        elide: Text.ElideRight
        text: "Sync status"
        font: root.themeData.text.labelMedium.font
        color: root.themeData.scheme.onSurfaceVariant
    }
}
