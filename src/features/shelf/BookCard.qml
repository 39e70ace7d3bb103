import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane

// One cell of the shelf grid: the cover, the title, the authors, the copy
// label and, while the shelf selects, the check box and the copy's shelf and
// location. A tap opens the book page or toggles the selection; a long press
// opens the actions sheet or, while selecting, the book.
Item {
    id: card

    required property int index
    required property var bookId
    required property string title
    required property string authors
    required property string copyLabel
    required property bool selected
    required property bool selecting
    required property string organizationLine
    required property string selectLabel
    required property string coverUrl
    required property string localCoverPath

    property BookGridModel gridModel: null
    property VeltraneAppModel app: null
    property bool dark: Material.theme === Material.Dark
    // The colour behind the card, which rounds the cover's corners.
    property color backdrop: themeData.page.background

    readonly property var themeData: dark ? AppTheme.dark : AppTheme.light
    readonly property alias actions: actions
    // The actions sheet while it is open, else null.
    readonly property var sheet: sheetLoader.item

    function openSheet() {
        sheetLoader.active = true
        if (sheetLoader.item)
            sheetLoader.item.open()
    }

    objectName: "book-card-" + bookId

    BookCardActions {
        id: actions
        app: card.app
        grid: card.gridModel
        bookId: card.bookId
    }

    MouseArea {
        objectName: "book-card-area"
        anchors.fill: parent
        onClicked: {
            if (card.gridModel)
                card.gridModel.tap(card.bookId)
        }
        onPressAndHold: {
            if (card.gridModel && card.gridModel.longPress(card.bookId))
                card.openSheet()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6

        CheckBox {
            id: check
            objectName: "book-card-check"
            visible: card.selecting
            Layout.leftMargin: -8
            Layout.topMargin: -8
            Layout.bottomMargin: -8
            checked: card.selected
            Material.accent: card.themeData.scheme.primary
            Accessible.name: card.selectLabel
            Accessible.checkable: true
            Accessible.checked: card.selected
            Accessible.selected: card.selected
            onToggled: {
                // The shelf owns the state; the binding comes back with it.
                checked = Qt.binding(() => card.selected)
                if (card.gridModel)
                    card.gridModel.tap(card.bookId)
            }
        }

        Item {
            id: coverArea
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 1

            // A box of aspect 0.66 in the free space, left-aligned.
            readonly property real boxHeight: Math.max(0, Math.min(height, width / 0.66))

            Item {
                id: coverBox
                objectName: "book-card-cover-box"
                width: coverArea.boxHeight * 0.66
                height: coverArea.boxHeight

                // A soft drop shadow below the box.
                Repeater {
                    model: 3
                    Rectangle {
                        required property int index
                        x: -index
                        y: 2 + index * 1.5
                        width: coverBox.width + 2 * index
                        height: coverBox.height + index
                        radius: 6 + index
                        color: Qt.rgba(0, 0, 0, (card.dark ? 0.55 : 0.18) / (index + 2))
                    }
                }

                Rectangle {
                    anchors.fill: parent
                    radius: 6
                    color: card.themeData.scheme.surfaceContainerHighest
                }

                BookCover {
                    id: cover
                    anchors.fill: parent
                    title: card.title
                    coverUrl: card.coverUrl
                    localCoverPath: card.localCoverPath
                    fillMode: Image.PreserveAspectFit
                }

                // Rounds the corners by covering them in the backdrop colour.
                Canvas {
                    anchors.fill: parent
                    property color paintColor: card.backdrop
                    onPaintColorChanged: requestPaint()
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        if (width <= 0 || height <= 0)
                            return
                        ctx.fillStyle = paintColor
                        ctx.beginPath()
                        ctx.rect(0, 0, width, height)
                        ctx.roundedRect(0, 0, width, height, 6, 6)
                        ctx.fillRule = Qt.OddEvenFill
                        ctx.fill()
                    }
                }
            }
        }

        Text {
            objectName: "book-card-title"
            Layout.fillWidth: true
            text: card.title
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font: card.themeData.text.titleSmall.font
            color: card.themeData.scheme.onSurface
        }

        Text {
            objectName: "book-card-authors"
            visible: card.authors.length > 0
            Layout.fillWidth: true
            text: card.authors
            maximumLineCount: 1
            elide: Text.ElideRight
            font: card.themeData.text.bodySmall.font
            color: card.themeData.scheme.onSurfaceVariant
        }

        Text {
            objectName: "book-card-copy-label"
            visible: card.copyLabel.length > 0
            Layout.fillWidth: true
            text: card.copyLabel
            maximumLineCount: 1
            elide: Text.ElideRight
            font: card.themeData.text.labelSmall.font
            color: card.themeData.scheme.primary
        }

        Text {
            objectName: "book-card-organization"
            visible: card.selecting && card.organizationLine.length > 0
            Layout.fillWidth: true
            text: card.organizationLine
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font: card.themeData.text.bodySmall.font
            color: card.themeData.scheme.onSurfaceVariant
        }
    }

    Loader {
        id: sheetLoader
        active: false
        sourceComponent: BookActionsSheet {
            parent: Overlay.overlay
            dark: card.dark
            title: card.title
            authors: card.authors
            otherListName: actions.otherListName
            otherListIcon: actions.otherListIcon
            onMoveRequested: actions.moveToOtherList()
            onDeleteRequested: actions.confirmDelete()
            onClosed: Qt.callLater(() => sheetLoader.active = false)
        }
    }
}
