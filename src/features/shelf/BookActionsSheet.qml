import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// The modal bottom sheet of one card: a heading with the book, a divider,
// "Move to <the other list>" and "Delete".
Drawer {
    id: sheet

    property string title
    property string authors
    // "Wishlist" or "Library", and its icon's name.
    property string otherListName
    property string otherListIcon

    signal moveRequested()
    signal deleteRequested()

    readonly property var themeData: AppTheme.current

    function focusFirstEntry() {
        moveEntry.forceActiveFocus(Qt.TabFocusReason)
    }

    objectName: "book-actions-sheet"
    edge: Qt.BottomEdge
    modal: true
    interactive: true
    width: parent ? parent.width : 400
    height: content.implicitHeight + 16
    Material.theme: AppTheme.current.dark ? Material.Dark : Material.Light
    Overlay.modal: Rectangle { color: AppTheme.current.accent.scrim }
    // Keys go to the sheet while it is open (Escape closes it, Tab walks
    // its entries) and back to the card afterwards.
    focus: true

    FocusReturn { target: sheet }

    // A screen reader names the sheet after its book (Qt Quick passes no
    // name on to the item that stands for a popup).
    function _nameForReaders() {
        if (contentItem && contentItem.parent)
            contentItem.parent.Accessible.name = "Actions for " + sheet.title
    }
    onAboutToShow: _nameForReaders()
    onTitleChanged: _nameForReaders()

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

    Column {
        id: content
        width: sheet.width
        topPadding: 8

        Column {
            objectName: "book-actions-heading"
            width: parent.width
            leftPadding: 16
            rightPadding: 16
            topPadding: 12
            bottomPadding: 12
            spacing: 2
            Accessible.role: Accessible.StaticText
            Accessible.name: sheet.authors.length > 0 ? sheet.title + ", " + sheet.authors : sheet.title

            Text {
                textFormat: Text.PlainText
                objectName: "book-actions-title"
                width: parent.width - 32
                text: sheet.title
                elide: Text.ElideRight
                maximumLineCount: 1
                font: sheet.themeData.text.titleMedium.font
                color: sheet.themeData.scheme.onSurface
            }
            Text {
                textFormat: Text.PlainText
                objectName: "book-actions-authors"
                visible: sheet.authors.length > 0
                width: parent.width - 32
                text: sheet.authors
                elide: Text.ElideRight
                maximumLineCount: 1
                font: sheet.themeData.text.bodyMedium.font
                color: sheet.themeData.scheme.onSurfaceVariant
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: sheet.themeData.divider.color
        }

        ItemDelegate {
            id: moveEntry
            focusPolicy: Qt.StrongFocus
            KeyNavigation.down: deleteEntry
            Accessible.name: text
            Accessible.onPressAction: clicked()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            objectName: "book-actions-move"
            width: parent.width
            text: "Move to " + sheet.otherListName
            font: sheet.themeData.text.bodyLarge.font
            icon.source: sheet.otherListIcon.length > 0 ? "qrc:/assets/icons/" + sheet.otherListIcon + ".svg" : ""
            icon.color: sheet.themeData.scheme.onSurfaceVariant
            contentItem: IconLabel {
                spacing: 16
                alignment: Qt.AlignLeft | Qt.AlignVCenter
                icon: moveEntry.icon
                text: moveEntry.text
                font: moveEntry.font
                color: sheet.themeData.scheme.onSurface
            }
            onClicked: {
                sheet.close()
                sheet.moveRequested()
            }
        }

        ItemDelegate {
            id: deleteEntry
            focusPolicy: Qt.StrongFocus
            KeyNavigation.up: moveEntry
            Accessible.name: text
            Accessible.onPressAction: clicked()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            objectName: "book-actions-delete"
            width: parent.width
            text: "Delete"
            font: sheet.themeData.text.bodyLarge.font
            icon.source: "qrc:/assets/icons/delete_outlined.svg"
            icon.color: sheet.themeData.scheme.error
            contentItem: IconLabel {
                spacing: 16
                alignment: Qt.AlignLeft | Qt.AlignVCenter
                icon: deleteEntry.icon
                text: deleteEntry.text
                font: deleteEntry.font
                color: sheet.themeData.scheme.error
            }
            onClicked: {
                sheet.close()
                sheet.deleteRequested()
            }
        }
    }
}
