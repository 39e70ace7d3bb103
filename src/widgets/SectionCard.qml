import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme

// A card without outer margin: title and subtitle, an optional icon button
// at the end of that line, and the body below.
StyledCard {
    id: root

    property string title
    property string subtitle
    // The optional trailing icon button: shown when it has an icon.
    property url trailingIconSource
    property string trailingIconLabel
    // What a screen reader calls the icon button, when the label alone
    // would not tell one card's button from another's.
    property string trailingAccessibleName: trailingIconLabel
    property color trailingIconColor: themeData.scheme.onSurfaceVariant
    default property Item body

    signal trailingClicked()

    readonly property var themeData: AppTheme.current

    implicitWidth: layout.implicitWidth + 32
    implicitHeight: layout.implicitHeight + 32

    ColumnLayout {
        id: layout
        x: 16
        y: 16
        width: root.width - 32
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Text {
                    textFormat: Text.PlainText
                    objectName: "section-card-title"
                    Layout.fillWidth: true
                    text: root.title
                    wrapMode: Text.Wrap
                    font: root.themeData.text.titleMedium.font
                    color: root.themeData.text.titleMedium.color
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "section-card-subtitle"
                    Layout.fillWidth: true
                    visible: root.subtitle.length > 0
                    text: root.subtitle
                    wrapMode: Text.Wrap
                    font: root.themeData.text.bodySmall.font
                    color: root.themeData.text.bodySmall.color
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            IconButton {
                objectName: "section-card-trailing"
                visible: root.trailingIconSource.toString().length > 0
                Layout.alignment: Qt.AlignTop
                icon.source: root.trailingIconSource
                text: root.trailingIconLabel
                label: root.trailingIconLabel
                Accessible.name: root.trailingAccessibleName
                iconColor: root.trailingIconColor
                onClicked: root.trailingClicked()
            }
        }

        Item {
            id: bodySlot
            Layout.fillWidth: true
            visible: root.body !== null
            implicitHeight: root.body ? root.body.implicitHeight : 0
            implicitWidth: root.body ? root.body.implicitWidth : 0
        }
    }

    onBodyChanged: _placeBody()
    Component.onCompleted: _placeBody()

    function _placeBody() {
        if (!body)
            return
        body.parent = bodySlot
        body.width = Qt.binding(() => bodySlot.width)
    }
}
