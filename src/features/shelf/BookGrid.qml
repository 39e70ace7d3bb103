import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.shelf

// The books of one shelf page as a responsive grid of cards. The cells are
// built as they scroll into view; everything they show comes from the model.
Item {
    id: root

    property BookGridModel gridModel: null
    // The shelf's screen context, for the cards' actions.
    property ScreenContext context: null
    // The text scale factor; larger text means fewer, taller cells.
    property real textScale: AppTheme.textScale
    property color backdrop: themeData.page.background

    readonly property var themeData: AppTheme.current
    readonly property alias view: view
    readonly property real horizontalPadding: 20
    readonly property real columnSpacing: 16
    readonly property real rowSpacing: 24
    readonly property int columns: gridModel ? gridModel.columns(width - 2 * horizontalPadding, textScale) : 1
    readonly property real cardWidth: Math.max(1, (width - 2 * horizontalPadding - (columns - 1) * columnSpacing) / columns)
    // The cover keeps one size whatever else a card shows: its room is
    // measured for a plain card (title and authors under it) and the cells
    // grow for the lines a page adds (copy labels; the check box and the
    // organization while selecting), so search results, a selection and a
    // full page show covers of one size.
    readonly property real lineGap: 6
    readonly property real plainHeight: gridModel ? cardWidth / gridModel.cellAspect(textScale) : cardWidth / 0.56
    readonly property real coverSpace: Math.max(1, plainHeight - (lineGap + titleHeight + lineGap + authorsHeight))
    readonly property real checkBlock: gridModel && gridModel.selecting ? Math.max(0, checkReference.implicitHeight - 16) + lineGap : 0
    readonly property real cardHeight: checkBlock + plainHeight
                                       + (copyLabelHeight > 0 ? lineGap + copyLabelHeight : 0)
                                       + (organizationHeight > 0 ? lineGap + organizationHeight : 0)
    // The room each text line of a card takes, measured once for the grid
    // so that every card keeps the same and the covers of a row line up: two
    // lines of title, one of authors, one of copy label (only on pages with
    // copies of one book), two of organization (only while selecting, when a
    // card has one).
    readonly property real titleHeight: Math.ceil(twoTitleLines.implicitHeight)
    readonly property real authorsHeight: Math.ceil(oneAuthorsLine.implicitHeight)
    readonly property real copyLabelHeight: gridModel && gridModel.hasCopyLabels ? Math.ceil(oneLabelLine.implicitHeight) : 0
    readonly property real organizationHeight: gridModel && gridModel.selecting && gridModel.hasOrganizationLines
                                               ? Math.ceil(twoAuthorsLines.implicitHeight) : 0

    // Shows the grid from its top, the top padding included. Setting the
    // position directly works the same on the first page (the view may not
    // be laid out yet) as on every later one.
    function showFromTop() {
        view.cancelFlick()
        view.contentY = view.originY - view.topMargin
    }

    objectName: "book-grid"

    // The reference lines the card heights are measured from, and the
    // check box a selecting card shows.
    CheckBox {
        id: checkReference
        visible: false
    }
    Text {
        id: twoTitleLines
        textFormat: Text.PlainText
        visible: false
        text: "Ag\nAg"
        font: root.themeData.text.titleSmall.font
    }
    Text {
        id: oneAuthorsLine
        textFormat: Text.PlainText
        visible: false
        text: "Ag"
        font: root.themeData.text.bodySmall.font
    }
    Text {
        id: twoAuthorsLines
        textFormat: Text.PlainText
        visible: false
        text: "Ag\nAg"
        font: root.themeData.text.bodySmall.font
    }
    Text {
        id: oneLabelLine
        textFormat: Text.PlainText
        visible: false
        text: "Ag"
        font: root.themeData.text.labelSmall.font
    }

    GridView {
        id: view
        objectName: "book-grid-view"
        anchors.fill: parent
        anchors.leftMargin: root.horizontalPadding
        // Each cell carries the column gap on its right, the last one too.
        anchors.rightMargin: root.horizontalPadding - root.columnSpacing
        topMargin: 12
        bottomMargin: 120
        clip: true
        model: root.gridModel
        cellWidth: root.cardWidth + root.columnSpacing
        cellHeight: root.cardHeight + root.rowSpacing
        // Only the cards in sight are made before the first page is drawn;
        // the rows below come as the view scrolls.
        cacheBuffer: 0
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        // One stop in the Tab order: the current card takes the focus, the
        // arrow keys move it, and the view scrolls to keep it in sight.
        activeFocusOnTab: true
        onActiveFocusChanged: if (activeFocus) positionViewAtIndex(currentIndex, GridView.Contain)

        // A scope, so that the card inside takes the focus the view gives
        // its current cell.
        delegate: FocusScope {
            id: cell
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
            required property int build

            width: view.cellWidth
            height: view.cellHeight

            BookCard {
                focus: true
                width: root.cardWidth
                height: root.cardHeight
                index: cell.index
                bookId: cell.bookId
                title: cell.title
                authors: cell.authors
                copyLabel: cell.copyLabel
                selected: cell.selected
                selecting: cell.selecting
                organizationLine: cell.organizationLine
                selectLabel: cell.selectLabel
                coverUrl: cell.coverUrl
                localCoverPath: cell.localCoverPath
                build: cell.build
                coverSpace: root.coverSpace
                titleHeight: root.titleHeight
                authorsHeight: root.authorsHeight
                copyLabelHeight: root.copyLabelHeight
                organizationHeight: root.organizationHeight
                gridModel: root.gridModel
                context: root.context
                backdrop: root.backdrop
            }
        }
    }

    // The focus ring of the current card, drawn over the view and not in
    // it: the view clips at its left edge, where the first column's ring
    // lies. This band is only as wide as the ring needs.
    Item {
        x: view.x - 8
        y: view.y
        width: view.width + 16
        height: view.height
        clip: true

        Item {
            readonly property Item cell: view.currentItem
            objectName: "book-grid-focus"
            visible: cell !== null && view.activeFocus
            x: cell ? cell.x - view.contentX + 8 : 0
            y: cell ? cell.y - view.contentY : 0
            width: root.cardWidth
            height: root.cardHeight

            // Clear of the card's text, within the gaps between cards.
            FocusRing {
                shown: true
                outset: 6
                targetRadius: 6
            }
        }
    }
}
