import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// What a shelf shows when it has no books at all: the brand mark, a title
// and a message, centred and scrollable; when other libraries on this device
// hold copies, a sentence that says so and the way to them.
Flickable {
    id: root

    property string title
    property string message
    // The sentence on the copies other libraries hold, or "".
    property string elsewhere

    signal reviewRequested()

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

        Text {
            textFormat: Text.PlainText
            objectName: "empty-shelf-elsewhere"
            visible: root.elsewhere.length > 0
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.elsewhere
            font: root.themeData.text.bodyLarge.font
            color: root.themeData.scheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        StyledButton {
            objectName: "empty-shelf-review"
            visible: root.elsewhere.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            kind: "outlined"
            text: "Review local books to import"
            onClicked: root.reviewRequested()
        }
    }
}
