import QtQuick
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme

// A quiet empty or failure state inside a list or panel.
Item {
    id: root

    property url iconSource
    property string title
    property string message
    // The optional outlined button: shown when it has a text.
    property string buttonText
    property url buttonIconSource
    property bool liveRegion: false

    signal buttonClicked()

    readonly property var themeData: AppTheme.current

    implicitWidth: Math.max(column.implicitWidth, 240)
    implicitHeight: column.implicitHeight + 32

    Accessible.role: liveRegion ? Accessible.AlertMessage : Accessible.Grouping
    Accessible.name: message.length > 0 ? title + ". " + message : title

    Column {
        id: column
        anchors.centerIn: parent
        width: Math.min(root.width - 32, 420)
        spacing: 10

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 52
            height: 52
            radius: 26
            color: Qt.alpha(root.themeData.scheme.primary, 0.12)

            IconImage {
                anchors.centerIn: parent
                width: 26
                height: 26
                sourceSize: Qt.size(26, 26)
                source: root.iconSource
                color: root.themeData.scheme.primary
                visible: root.iconSource.toString().length > 0
            }
        }

        Text {
            textFormat: Text.PlainText
            objectName: "calm-empty-title"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.title
            font: root.themeData.text.titleMedium.font
            color: root.themeData.text.titleMedium.color
            Accessible.ignored: true
        }

        Text {
            textFormat: Text.PlainText
            objectName: "calm-empty-message"
            width: parent.width
            visible: root.message.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.message
            font: root.themeData.text.bodyMedium.font
            color: root.themeData.scheme.onSurfaceVariant
            Accessible.ignored: true
        }

        StyledButton {
            objectName: "calm-empty-button"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.buttonText.length > 0
            kind: "outlined"
            text: root.buttonText
            icon.source: root.buttonIconSource
            onClicked: root.buttonClicked()
        }
    }
}
