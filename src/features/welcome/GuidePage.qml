import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// One page of the welcome guide: its icon in a navy circle with a gold rim,
// the caption, the two-line title and the body, and on the first page the
// note on the library folded under "About this library". It scrolls by
// itself when it does not fit.
Flickable {
    id: page

    property var themeData: AppTheme.dark
    property string caption
    property string title
    property string body
    property url icon
    // Empty: no note.
    property string note
    property bool noteOpen: false

    readonly property color lightText: "#F4F1EB"

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick
    ScrollIndicator.vertical: ScrollIndicator {}

    Column {
        id: column
        width: page.width
        spacing: 14

        Rectangle {
            objectName: "guide-page-icon"
            width: 58
            height: 58
            radius: 29
            color: page.themeData.accent.coverTop
            border.width: 1.5
            border.color: page.themeData.accent.gold
            Accessible.ignored: true

            IconImage {
                anchors.centerIn: parent
                width: 28
                height: 28
                sourceSize: Qt.size(28, 28)
                source: page.icon
                color: page.themeData.accent.gold
            }
        }

        Text {
            textFormat: Text.PlainText
            objectName: "guide-page-caption"
            width: parent.width
            wrapMode: Text.Wrap
            text: page.caption
            font: page.themeData.eyebrow.font
            color: page.themeData.eyebrow.color
        }

        Text {
            textFormat: Text.PlainText
            objectName: "guide-page-title"
            width: parent.width
            wrapMode: Text.Wrap
            text: page.title
            font: page.themeData.text.displaySmall.font
            color: page.lightText
            lineHeightMode: page.themeData.text.displaySmall.lineHeight > 0 ? Text.FixedHeight : Text.ProportionalHeight
            lineHeight: page.themeData.text.displaySmall.lineHeight > 0 ? page.themeData.text.displaySmall.lineHeight : 1
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Text {
            textFormat: Text.PlainText
            objectName: "guide-page-body"
            width: parent.width
            wrapMode: Text.Wrap
            text: page.body
            font: page.themeData.text.bodyLarge.font
            color: page.themeData.text.bodyLarge.color
        }

        AbstractButton {
            id: fold
            objectName: "guide-page-note-toggle"
            visible: page.note.length > 0
            padding: 6
            leftPadding: 0
            checkable: true
            checked: page.noteOpen
            onToggled: page.noteOpen = checked
            text: "About this library"
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: checked
            Accessible.onPressAction: toggle()
            Keys.onReturnPressed: toggle()
            Keys.onEnterPressed: toggle()

            contentItem: Row {
                spacing: 4
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: fold.text
                    font: page.themeData.text.titleSmall.font
                    color: page.themeData.scheme.primary
                }
                IconImage {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    sourceSize: Qt.size(20, 20)
                    source: "qrc:/assets/icons/expand_more.svg"
                    color: page.themeData.scheme.primary
                    rotation: fold.checked ? 180 : 0
                    Behavior on rotation { NumberAnimation { duration: 180 } }
                }
            }

            FocusRing {
                themeData: page.themeData
                shown: fold.visualFocus
                targetRadius: 4
            }
        }

        Text {
            textFormat: Text.PlainText
            objectName: "guide-page-note"
            visible: page.note.length > 0 && page.noteOpen
            width: parent.width
            wrapMode: Text.Wrap
            text: page.note
            font: page.themeData.text.bodyMedium.font
            color: page.themeData.scheme.onSurfaceVariant
        }
    }
}
