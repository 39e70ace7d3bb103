import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app

// Shows the UI host's current snack bar floating at the bottom of the view:
// it closes after its time, or stays (time 0) until its action is pressed or
// it is dismissed; then the next one waiting shows.
Item {
    id: root

    property ViewUiHost host: null

    readonly property var themeData: AppTheme.current
    readonly property var snack: host ? host.snackBar : ({})
    readonly property bool shown: snack.id !== undefined

    Rectangle {
        id: bar
        objectName: "snack-bar"
        visible: root.shown
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, 560)
        height: Math.max(48, row.implicitHeight + 16)
        radius: root.themeData.snackBar.radius
        color: root.themeData.snackBar.background
        // A live region: assistive technology reads each message as it
        // shows; its action and close button follow as buttons.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.snack.text || ""

        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            width: parent.width - 24
            spacing: 8

            Text {
                textFormat: Text.PlainText
                objectName: "snack-bar-text"
                anchors.verticalCenter: parent.verticalCenter
                width: row.width - (action.visible ? action.width + row.spacing : 0) - (close.visible ? close.width + row.spacing : 0)
                wrapMode: Text.Wrap
                text: root.snack.text || ""
                font: root.themeData.snackBar.textStyle.font
                color: root.themeData.snackBar.textStyle.color
                // The bar speaks it.
                Accessible.ignored: true
            }
            StyledButton {
                id: action
                objectName: "snack-bar-action"
                anchors.verticalCenter: parent.verticalCenter
                visible: (root.snack.actionLabel || "").length > 0
                kind: "text"
                foregroundColor: root.themeData.snackBar.actionColor
                text: root.snack.actionLabel || ""
                onClicked: root.host.snackBarActionPressed(root.snack.id)
            }
            IconButton {
                id: close
                objectName: "snack-bar-dismiss"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.snack.durationMs === 0
                display: AbstractButton.TextOnly
                text: "\u2715"
                label: "Dismiss"
                font: root.themeData.snackBar.textStyle.font
                Material.foreground: root.themeData.snackBar.textStyle.color
                onClicked: root.host.snackBarClosed(root.snack.id)
            }
        }
    }

    Timer {
        running: root.shown && root.snack.durationMs > 0
        interval: Math.max(1, root.snack.durationMs || 1)
        // The next snack bar gets its own full time.
        property int forId: root.shown ? root.snack.id : 0
        onForIdChanged: if (running) restart()
        onTriggered: root.host.snackBarClosed(forId)
    }
}
