import QtQuick
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme

// The empty state of a whole list, with an optional filled action button.
Item {
    id: root

    property url iconSource
    property string title
    property string message
    // The optional action: shown when it has a label.
    property string actionLabel
    property url actionIconSource

    signal actionTriggered()

    readonly property var themeData: AppTheme.current

    implicitWidth: Math.max(column.implicitWidth, 280)
    implicitHeight: column.implicitHeight + 48

    Column {
        id: column
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 420)
        spacing: 14

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
            radius: 36
            color: Qt.alpha(root.themeData.scheme.primary, 0.12)
            border.width: 1
            border.color: Qt.alpha(root.themeData.scheme.primary, 0.35)

            IconImage {
                anchors.centerIn: parent
                width: 32
                height: 32
                sourceSize: Qt.size(32, 32)
                source: root.iconSource
                color: root.themeData.scheme.primary
                visible: root.iconSource.toString().length > 0
            }
        }

        Text {
            textFormat: Text.PlainText
            objectName: "designed-empty-title"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.title
            font: root.themeData.text.headlineSmall.font
            color: root.themeData.text.headlineSmall.color
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Text {
            textFormat: Text.PlainText
            objectName: "designed-empty-message"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, 360)
            visible: root.message.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.message
            font: root.themeData.text.bodyMedium.font
            color: root.themeData.scheme.onSurfaceVariant
        }

        StyledButton {
            objectName: "designed-empty-action"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.actionLabel.length > 0
            kind: "filled"
            text: root.actionLabel
            icon.source: root.actionIconSource
            onClicked: root.actionTriggered()
        }
    }
}
