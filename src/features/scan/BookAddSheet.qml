import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.scan

// The add sheet over the screen that found the edition: the edition's
// details, the destination shelf and the save, or, once a duplicate was
// found, the way to the existing copy and to another copy. The model holds
// the state, saves and closes the sheet.
Drawer {
    id: sheet

    required property BookAddSheet model

    readonly property var themeData: AppTheme.current
    // Wide windows keep the sheet's content at a readable width.
    readonly property real bodyWidth: Math.min(width, 640)

    objectName: "book-add-sheet"
    edge: Qt.BottomEdge
    modal: true
    interactive: !model.saving
    closePolicy: model.saving ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    width: parent ? parent.width : 400
    // Scroll-controlled: as tall as its content, at most most of the window.
    height: Math.min(content.implicitHeight + 40, parent ? parent.height - 48 : content.implicitHeight + 40)
    Material.theme: AppTheme.current.dark ? Material.Dark : Material.Light
    Material.accent: themeData.scheme.primary
    Material.foreground: themeData.scheme.onSurface
    Material.background: themeData.bottomSheet.background
    Overlay.modal: Rectangle { color: AppTheme.current.accent.scrim }
    focus: true
    onOpened: addButton.visible ? addButton.forceActiveFocus(Qt.TabFocusReason)
                                : openButton.forceActiveFocus(Qt.TabFocusReason)

    FocusReturn { target: sheet }

    // A screen reader names the sheet after the edition it adds (Qt Quick
    // passes no name on to the item that stands for a popup).
    function _nameForReaders() {
        if (contentItem && contentItem.parent)
            contentItem.parent.Accessible.name = "Add " + sheet.model.title
    }
    onAboutToShow: _nameForReaders()

    background: Rectangle {
        color: sheet.themeData.bottomSheet.background
        radius: sheet.themeData.bottomSheet.topRadius
        // Only the top corners are round.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
    }

    Flickable {
        id: flick
        // The sheet's body (the popup itself is no item), with its model.
        objectName: "add-sheet-body"
        readonly property BookAddSheet model: sheet.model
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: (flick.width - width) / 2
            y: 8
            width: sheet.bodyWidth - 32
            spacing: 12

            // The drag handle.
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 4
                width: 32
                height: 4
                radius: 2
                color: sheet.themeData.scheme.outlineVariant
                Accessible.ignored: true
            }

            Text {
                textFormat: Text.PlainText
                objectName: "add-sheet-title"
                Layout.fillWidth: true
                text: sheet.model.title
                wrapMode: Text.Wrap
                font: sheet.themeData.text.headlineSmall.font
                color: sheet.themeData.scheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                textFormat: Text.PlainText
                objectName: "add-sheet-authors"
                Layout.fillWidth: true
                Layout.topMargin: -8
                text: sheet.model.authorLine
                wrapMode: Text.Wrap
                font: sheet.themeData.text.bodyLarge.font
                color: sheet.themeData.scheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Item {
                objectName: "add-sheet-cover"
                visible: sheet.model.coverUrl.length > 0
                Layout.fillWidth: true
                Layout.preferredHeight: 150

                Image {
                    id: cover
                    anchors.horizontalCenter: parent.horizontalCenter
                    height: 150
                    width: status === Image.Ready && implicitHeight > 0
                           ? Math.min(parent.width, implicitWidth * 150 / implicitHeight) : 100
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                    source: sheet.model.coverUrl
                    visible: status === Image.Ready
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Cover of " + sheet.model.title
                }
                IconImage {
                    objectName: "add-sheet-cover-placeholder"
                    anchors.centerIn: parent
                    visible: cover.status === Image.Error
                    width: 64
                    height: 64
                    sourceSize: Qt.size(64, 64)
                    source: "qrc:/assets/icons/menu_book_outlined.svg"
                    color: sheet.themeData.scheme.onSurfaceVariant
                    Accessible.ignored: true
                }
            }

            Text {
                textFormat: Text.PlainText
                objectName: "add-sheet-isbn"
                Layout.fillWidth: true
                text: sheet.model.isbnLine
                wrapMode: Text.Wrap
                font: sheet.themeData.text.bodySmall.font
                color: sheet.themeData.scheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Text {
                textFormat: Text.PlainText
                objectName: "add-sheet-description"
                visible: sheet.model.description.length > 0
                Layout.fillWidth: true
                text: sheet.model.description
                wrapMode: Text.Wrap
                maximumLineCount: 6
                elide: Text.ElideRight
                font: sheet.themeData.text.bodyMedium.font
                color: sheet.themeData.scheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    text: "Destination shelf"
                    font: sheet.themeData.text.bodySmall.font
                    color: sheet.themeData.scheme.onSurfaceVariant
                    Accessible.ignored: true
                }
                ThemedComboBox {
                    objectName: "add-sheet-destination"
                    Layout.fillWidth: true
                    model: ["Library", "Wishlist"]
                    currentIndex: sheet.model.list
                    enabled: !sheet.model.saving
                    Accessible.name: "Destination shelf"
                    onActivated: index => sheet.model.list = index
                }
            }

            Text {
                textFormat: Text.PlainText
                objectName: "add-sheet-message"
                visible: sheet.model.message.length > 0
                Layout.fillWidth: true
                text: sheet.model.message
                wrapMode: Text.Wrap
                font: sheet.themeData.text.bodyMedium.font
                color: sheet.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            Flow {
                Layout.fillWidth: true
                spacing: 8

                StyledButton {
                    id: addButton
                    objectName: "add-sheet-add"
                    kind: "filled"
                    visible: !sheet.model.hasDuplicate
                    enabled: !sheet.model.saving
                    text: sheet.model.addLabel
                    icon.source: "qrc:/assets/icons/library_add_outlined.svg"
                    onClicked: sheet.model.add()
                }
                StyledButton {
                    id: openButton
                    objectName: "add-sheet-open-existing"
                    kind: "filled"
                    visible: sheet.model.hasDuplicate
                    text: "Open existing copy"
                    onClicked: sheet.model.openExisting()
                }
                StyledButton {
                    objectName: "add-sheet-another-copy"
                    kind: "outlined"
                    visible: sheet.model.hasDuplicate
                    enabled: !sheet.model.saving
                    text: "Add another copy"
                    onClicked: sheet.model.addAnotherCopy()
                }
                StyledButton {
                    objectName: "add-sheet-cancel"
                    kind: "text"
                    enabled: !sheet.model.saving
                    text: "Cancel"
                    onClicked: sheet.model.cancel()
                }
            }
        }
    }
}
