import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// What a shelf shows when it has no books at all: the brand mark, a title
// and a message, centred and scrollable.
Flickable {
    id: root

    property string title
    property string message

    readonly property var themeData: AppTheme.current

    objectName: "empty-shelf"
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 64)
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: column
        x: 32
        width: Math.max(0, root.width - 64)
        y: Math.max(32, (root.contentHeight - implicitHeight) / 2)
        spacing: 16

        BrandMark {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 84
            wordmark: false
        }

        Text {
            textFormat: Text.PlainText
            objectName: "empty-shelf-title"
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
            objectName: "empty-shelf-message"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.message
            font: root.themeData.text.bodyMedium.font
            color: root.themeData.scheme.onSurfaceVariant
        }
    }
}
