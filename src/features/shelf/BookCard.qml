import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.shelf
import Veltrane.features.common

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
    // Raised by the grid on each page it is handed.
    property int build: 0

    property BookGridModel gridModel: null
    property ScreenContext context: null
    // The colour behind the card, which rounds the cover's corners.
    property color backdrop: themeData.page.background

    readonly property var themeData: AppTheme.current
    // The room of each text line; the grid gives every card the same. A
    // height of 0 for the copy label or the organization line: no card of
    // the page shows one, so none keeps room for it.
    // The room of the cover, the same on every card of the grid.
    property real coverSpace: Math.max(1, height - textBlock - (checkBlock > 0 ? checkBlock + lineGap : 0))
    property real titleHeight: 40
    property real authorsHeight: 16
    property real copyLabelHeight: 0
    property real organizationHeight: 0
    readonly property real lineGap: 6
    readonly property alias actions: actions
    // The actions sheet while it is open, else null.
    readonly property var sheet: sheetLoader.item

    function openSheet() {
        sheetLoader.active = true
        if (sheetLoader.item)
            sheetLoader.item.open()
    }

    objectName: "book-card-" + bookId

    // A shadow rectangle drawn as a band along its edge; wider than the
    // largest offset and radius, so every pixel that shows beside the cover
    // and in its rounded corners is drawn as a filled one would be.
    component ShadowBand: Rectangle {
        color: "transparent"
        border.width: 12
    }

    // The part of the cover box's corner outside its rounded corner, in the
    // backdrop colour. Corner 0 is top left, 1 top right, 2 bottom left and
    // 3 bottom right. Whole-pixel edges inside the box keep its pixels on
    // the grid of the box's left and top edges, where a mask over the whole
    // box had them.
    component CornerMask: Canvas {
        required property int corner
        readonly property real radius: 6
        readonly property bool atRight: (corner & 1) !== 0
        readonly property bool atBottom: (corner & 2) !== 0
        property color paintColor: card.backdrop
        x: atRight ? Math.max(0, Math.floor(parent.width - radius)) : 0
        y: atBottom ? Math.max(0, Math.floor(parent.height - radius)) : 0
        width: atRight ? Math.ceil(parent.width) - x : radius
        height: atBottom ? Math.ceil(parent.height) - y : radius
        visible: parent.width > 0 && parent.height > 0
        onPaintColorChanged: requestPaint()
        onXChanged: requestPaint()
        onYChanged: requestPaint()
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            // The box's own path, as seen through this corner.
            ctx.translate(-x, -y)
            ctx.fillStyle = paintColor
            ctx.beginPath()
            ctx.rect(x, y, atRight ? parent.width - x : radius, atBottom ? parent.height - y : radius)
            ctx.roundedRect(0, 0, parent.width, parent.height, radius, radius)
            ctx.fillRule = Qt.OddEvenFill
            ctx.fill()
        }
    }

    // For assistive technology a card is a button named by its book; it
    // opens the book (or, while selecting, toggles it) like a tap.
    Accessible.role: Accessible.Button
    Accessible.name: authors.length > 0 ? title + ", " + authors : title
    Accessible.description: copyLabel
    Accessible.focusable: true
    Accessible.onPressAction: tap()
    // From the keyboard: Enter or Space taps, the menu key (or Shift+F10)
    // long-presses.
    Keys.onReturnPressed: tap()
    Keys.onEnterPressed: tap()
    Keys.onSpacePressed: tap()
    Keys.onMenuPressed: longPress()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
            event.accepted = true
            longPress()
        }
    }

    function tap() {
        if (gridModel)
            gridModel.tap(bookId)
    }

    // From the keyboard the sheet opens with its first entry focused.
    function longPress() {
        if (gridModel && gridModel.longPress(bookId)) {
            openSheet()
            if (sheet)
                sheet.focusFirstEntry()
        }
    }

    // The cell now shows another copy (the next page): a sheet opened for
    // the previous one goes, as it would with its card.
    onBookIdChanged: sheetLoader.active = false

    BookCardActions {
        id: actions
        context: card.context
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

    // Top to bottom: the check box (selecting), the cover, then the text
    // lines. Every line keeps the same room on every card of the grid (the
    // grid measures it once), so the covers of a row line up whatever a title
    // or an author list takes.
    readonly property real checkBlock: checkLoader.item ? checkLoader.item.implicitHeight - 16 : 0
    readonly property real textBlock: lineGap + titleHeight + lineGap + authorsHeight
                                      + (copyLabelHeight > 0 ? lineGap + copyLabelHeight : 0)
                                      + (organizationHeight > 0 ? lineGap + organizationHeight : 0)

    // The check box exists only while the shelf selects.
    Loader {
        id: checkLoader
        x: -8
        y: -8
        active: card.selecting
        sourceComponent: CheckBox {
            objectName: "book-card-check"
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
    }

    Item {
        id: coverArea
        y: card.checkBlock > 0 ? card.checkBlock + card.lineGap : 0
        width: card.width
        height: card.coverSpace

        // A box of aspect 0.66 in the free space, left-aligned.
        readonly property real boxHeight: Math.max(0, Math.min(height, width / 0.66))

        Item {
            id: coverBox
            objectName: "book-card-cover-box"
            width: coverArea.boxHeight * 0.66
            height: coverArea.boxHeight

            // A soft drop shadow below the box. Only a band along each edge
            // is drawn: the opaque box hides the rest, and a software
            // renderer pays for every blended pixel of every frame.
            ShadowBand {
                y: 2
                width: coverBox.width
                height: coverBox.height
                radius: 6
                border.color: Qt.rgba(0, 0, 0, card.themeData.accent.coverShadow.a / 2)
            }
            ShadowBand {
                x: -1
                y: 3.5
                width: coverBox.width + 2
                height: coverBox.height + 1
                radius: 7
                border.color: Qt.rgba(0, 0, 0, card.themeData.accent.coverShadow.a / 3)
            }
            ShadowBand {
                x: -2
                y: 5
                width: coverBox.width + 4
                height: coverBox.height + 2
                radius: 8
                border.color: Qt.rgba(0, 0, 0, card.themeData.accent.coverShadow.a / 4)
            }

            Rectangle {
                anchors.fill: parent
                radius: 6
                color: card.themeData.scheme.surfaceContainerHighest
            }

            BookCover {
                id: cover
                anchors.fill: parent
                context: card.context
                build: card.build
                bookId: card.bookId
                title: card.title
                coverUrl: card.coverUrl
                localCoverPath: card.localCoverPath
                fillMode: Image.PreserveAspectFit
            }

            // Rounds the corners by covering them in the backdrop colour: one
            // small mask in each corner rather than one over the whole cover,
            // which every frame would blend in full.
            CornerMask { corner: 0 }
            CornerMask { corner: 1 }
            CornerMask { corner: 2 }
            CornerMask { corner: 3 }
        }
    }

    Text {
        id: titleText
        textFormat: Text.PlainText
        objectName: "book-card-title"
        y: coverArea.y + coverArea.height + card.lineGap
        width: card.width
        height: card.titleHeight
        text: card.title
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        verticalAlignment: Text.AlignTop
        font: card.themeData.text.titleSmall.font
        color: card.themeData.scheme.onSurface
    }

    // A title cut short shows whole in a tooltip while the pointer rests on
    // the card or the keyboard's focus is on it. Made only then: a popup for
    // every card would slow the shelf's first page.
    HoverHandler {
        id: hover
    }
    Loader {
        objectName: "book-card-title-tip"
        active: titleText.truncated && (hover.hovered || card.activeFocus)
        sourceComponent: ToolTip {
            parent: titleText
            // Wraps within a readable width, not one line across the window.
            width: Math.min(implicitWidth, 360)
            x: (titleText.width - width) / 2
            delay: 500
            text: card.title
            Component.onCompleted: open()
        }
    }

    Text {
        id: authorsText
        textFormat: Text.PlainText
        objectName: "book-card-authors"
        visible: card.authors.length > 0
        y: titleText.y + titleText.height + card.lineGap
        width: card.width
        height: card.authorsHeight
        text: card.authors
        maximumLineCount: 1
        elide: Text.ElideRight
        verticalAlignment: Text.AlignTop
        font: card.themeData.text.bodySmall.font
        color: card.themeData.scheme.onSurfaceVariant
    }

    Text {
        id: copyLabelText
        textFormat: Text.PlainText
        objectName: "book-card-copy-label"
        visible: card.copyLabel.length > 0
        y: authorsText.y + authorsText.height + card.lineGap
        width: card.width
        height: card.copyLabelHeight
        text: card.copyLabel
        maximumLineCount: 1
        elide: Text.ElideRight
        verticalAlignment: Text.AlignTop
        font: card.themeData.text.labelSmall.font
        color: card.themeData.scheme.primary
    }

    Text {
        textFormat: Text.PlainText
        objectName: "book-card-organization"
        visible: card.selecting && card.organizationLine.length > 0
        y: card.height - card.organizationHeight
        width: card.width
        height: card.organizationHeight
        text: card.organizationLine
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        verticalAlignment: Text.AlignTop
        font: card.themeData.text.bodySmall.font
        color: card.themeData.scheme.onSurfaceVariant
    }

    Loader {
        id: sheetLoader
        active: false
        sourceComponent: BookActionsSheet {
            parent: Overlay.overlay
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
