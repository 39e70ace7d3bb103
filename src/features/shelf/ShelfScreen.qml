import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.shelf

// One list of the active library as pages of copies: app bar, search,
// status chips, removable filter chips and the page area. All state and
// every check lives in ShelfScreenModel; this file lays it out.
Page {
    id: page

    // The registry, the view's UiHost and its navigation.
    required property ScreenContext context
    // "library" or "wishlist".
    property string list: "library"
    property url emptyIcon
    property string emptyTitle
    property string emptyMessage
    // "unrated", "unvalued" or "reading" for an insights view, else null.
    property var filter: null
    // The text scale factor (the scaled size of 1): the desktop's.
    property real textScale: AppTheme.textScale

    readonly property var themeData: AppTheme.current
    readonly property bool largeText: textScale > 1.4
    readonly property real chipRowHeight: largeText ? 72 : 48
    readonly property real toolbarHeight: largeText ? 104 : 72
    // The search row and, on the Library, the status chips below it.
    readonly property real barHeight: (screen.isLibrary ? 108 : 60) + (largeText ? 40 : 0)
    readonly property alias screen: screen
    property string shownGridKey: ""

    objectName: "shelf-page-" + list
    // A page is a focus scope, so Qt reports it focused beside the control
    // that has the keys, and a screen reader speaks it first ("My Library
    // page tab"). Its heading names the page; its controls stand in the
    // window's tree without it.
    Accessible.ignored: true

    // Where the share sheet places itself: this screen's area in window
    // coordinates, or a 1 by 1 rectangle at the window's centre before it is laid out.
    function shareOrigin() {
        if (page.width > 0 && page.height > 0)
            return page.mapToItem(null, 0, 0, page.width, page.height)
        const win = page.Window.window
        return win ? Qt.rect(win.width / 2, win.height / 2, 1, 1) : Qt.rect(0, 0, 1, 1)
    }
    background: Rectangle { color: page.themeData.page.background }

    ShelfScreenModel {
        id: screen
        context: page.context
        list: page.list
        filter: page.filter
        emptyMessage: page.emptyMessage
        // False under a pushed page or on another tab.
        onDisplay: page.visible
    }

    header: Rectangle {
        objectName: "shelf-app-bar"
        implicitHeight: page.toolbarHeight + page.barHeight
        color: page.themeData.appBar.background

        Column {
            id: column
            width: parent.width

            // Toolbar: eyebrow and title, then the actions.
            RowLayout {
                width: parent.width
                height: page.toolbarHeight
                spacing: 4

                IconButton {
                    objectName: "page-back"
                    visible: page.parent !== null && page.parent.routeIndex > 0
                    label: "Back"
                    icon.source: "qrc:/assets/icons/arrow_back.svg"
                    iconColor: page.themeData.appBar.iconColor
                    onClicked: page.context.pop()
                }
                Column {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    spacing: 2
                    Text {
                        textFormat: Text.PlainText
                        objectName: "shelf-eyebrow"
                        width: parent.width
                        elide: Text.ElideRight
                        text: screen.eyebrow
                        font: page.themeData.eyebrow.font
                        color: page.themeData.eyebrow.color
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "page-title"
                        width: parent.width
                        elide: Text.ElideRight
                        text: page.title
                        font: page.themeData.appBar.titleStyle.font
                        color: page.themeData.appBar.titleStyle.color
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                }
                IconButton {
                    objectName: "shelf-find"
                    label: "Find a new book"
                    icon.source: "qrc:/assets/icons/search.svg"
                    iconColor: page.themeData.appBar.iconColor
                    onClicked: screen.findNewBook()
                }
                IconButton {
                    id: sortButton
                    objectName: "shelf-sort"
                    display: AbstractButton.TextOnly
                    text: "\u21c5"
                    label: "Sort"
                    onClicked: sortMenu.open()
                    ThemedMenu {
                        id: sortMenu
                        objectName: "shelf-sort-menu"
                        accessibleName: "Sort"
                        // Opens under the button, inside the window at its right edge.
                        x: sortButton.width - width
                        y: sortButton.height
                        Repeater {
                            model: screen.sortLabels
                            ChoiceMenuEntry {
                                required property int index
                                required property string modelData
                                objectName: "shelf-sort-" + index
                                text: modelData
                                checked: screen.sort === index
                                onTriggered: screen.chooseSort(index)
                            }
                        }
                    }
                }
                IconButton {
                    id: moreButton
                    objectName: "shelf-more"
                    display: AbstractButton.TextOnly
                    text: "\u22ee"
                    label: "More"
                    onClicked: moreMenu.open()
                    ThemedMenu {
                        id: moreMenu
                        objectName: "shelf-more-menu"
                        accessibleName: "More"
                        x: moreButton.width - width
                        y: moreButton.height
                        MenuEntry {
                            objectName: "shelf-select-mode"
                            text: screen.bulk.selectMenuLabel
                            onTriggered: screen.bulk.toggleSelectionMode()
                        }
                        MenuEntry {
                            objectName: "shelf-add-manually"
                            text: "Add manually"
                            onTriggered: screen.addManually()
                        }
                        MenuEntry {
                            objectName: "shelf-share-wishlist"
                            text: "Share wishlist"
                            visible: !screen.isLibrary
                            height: visible ? implicitHeight : 0
                            onTriggered: screen.shareWishlist(page.shareOrigin())
                        }
                        MenuEntry {
                            objectName: "shelf-inbox"
                            text: "Inbox"
                            onTriggered: screen.openInbox()
                        }
                        MenuEntry {
                            objectName: "shelf-collection-tools"
                            text: "Collection tools"
                            onTriggered: screen.openCollectionTools()
                        }
                        MenuEntry {
                            objectName: "shelf-settings"
                            text: "Settings"
                            onTriggered: screen.openSettings()
                        }
                    }
                }
                Item { Layout.preferredWidth: 4 }
            }

            // Search and the filter dialog.
            RowLayout {
                x: 16
                width: parent.width - 32
                height: page.barHeight - (screen.isLibrary ? page.chipRowHeight : 0)
                spacing: 8
                LabelledField {
                    id: searchField
                    objectName: "shelf-search"
                    Layout.fillWidth: true
                    label: screen.searchLabel
                    text: screen.searchFieldText
                    onTextEdited: screen.searchFieldText = text
                    // Escape empties a search before it goes back.
                    Keys.onShortcutOverride: event => event.accepted = event.key === Qt.Key_Escape
                                                                       && event.modifiers === Qt.NoModifier
                                                                       && (text.length > 0 || screen.searchText.length > 0)
                    Keys.onEscapePressed: event => {
                        if (text.length > 0 || screen.searchText.length > 0)
                            screen.removeChip("search")
                        else
                            event.accepted = false
                    }
                    // Down goes on to the results: the first card.
                    Keys.onDownPressed: event => {
                        if (grid.visible && grid.view.count > 0) {
                            grid.view.currentIndex = 0
                            grid.view.positionViewAtBeginning()
                            grid.view.forceActiveFocus(Qt.TabFocusReason)
                        } else {
                            event.accepted = false
                        }
                    }
                    Shortcut {
                        sequence: "Ctrl+F"
                        enabled: searchField.visible && searchField.enabled
                        onActivated: searchField.forceActiveFocus(Qt.ShortcutFocusReason)
                    }
                }
                StyledButton {
                    id: filterButton
                    objectName: "shelf-filter-button"
                    text: "Filter shelf"
                    // A filled mark while advanced filters hold.
                    Rectangle {
                        visible: screen.hasAdvancedFilters
                        width: 8
                        height: 8
                        radius: 4
                        color: page.themeData.accent.gold
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 6
                    }
                    onClicked: page.startFilterDialog()
                }
            }

            // The reading-status chips of the Library.
            Row {
                visible: screen.isLibrary
                x: 16
                height: screen.isLibrary ? page.chipRowHeight : 0
                spacing: 8
                Repeater {
                    model: ["Unread", "Reading", "Read"]
                    Chip {
                        required property int index
                        required property string modelData
                        objectName: "shelf-status-" + index
                        anchors.verticalCenter: parent.verticalCenter
                        label: modelData
                        selected: screen.statuses.indexOf(index) >= 0
                        onActivated: screen.toggleStatus(index)
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // While a report is written.
        RowLayout {
            objectName: "shelf-report-row"
            visible: screen.bulk.reporting
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 8
            spacing: 12
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Creating inventory report\u2026"
                Accessible.role: Accessible.StaticText
                Accessible.name: "Creating inventory report"
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.onSurface
            }
            StyledButton {
                objectName: "shelf-cancel-report"
                text: screen.bulk.reportCancelling ? "Cancelling report\u2026" : "Cancel report"
                enabled: !screen.bulk.reportCancelling
                onClicked: screen.bulk.cancelReport()
            }
        }

        Text {
            textFormat: Text.PlainText
            objectName: "shelf-preparing"
            visible: screen.bulk.preparingShown
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 8
            wrapMode: Text.Wrap
            text: "Preparing selected copies\u2026"
            font: page.themeData.text.bodyMedium.font
            color: page.themeData.scheme.onSurface
        }

        Flickable {
            objectName: "shelf-filter-chips"
            visible: screen.filterChipsShown
            Layout.fillWidth: true
            Layout.preferredHeight: page.chipRowHeight
            contentWidth: chipRow.implicitWidth + 32
            flickableDirection: Flickable.HorizontalFlick
            clip: true
            Row {
                id: chipRow
                x: 16
                height: parent.height
                spacing: 8
                Repeater {
                    model: screen.filterChips
                    Chip {
                        required property var modelData
                        objectName: "shelf-chip-" + modelData.key
                        anchors.verticalCenter: parent.verticalCenter
                        label: modelData.label
                        removable: true
                        focusAfterRemoval: filterButton
                        onActivated: screen.removeChip(modelData.key)
                    }
                }
            }
        }

        Item {
            id: pageArea
            objectName: "shelf-page-area"
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "shelf-loading"
                anchors.centerIn: parent
                visible: screen.pageState === ShelfScreenModel.Loading
                running: visible
            }

            Text {
                textFormat: Text.PlainText
                objectName: "shelf-error"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 520)
                visible: screen.pageState === ShelfScreenModel.Failed
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: screen.errorText
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.onSurface
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            EmptyShelf {
                objectName: "shelf-empty"
                anchors.fill: parent
                visible: screen.pageState === ShelfScreenModel.Empty
                title: page.emptyTitle
                message: screen.shownEmptyMessage
                elsewhere: screen.elsewhereText
                onReviewRequested: screen.reviewLocalBooks()
            }

            Column {
                objectName: "shelf-no-rows"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 520)
                visible: screen.pageState === ShelfScreenModel.NoRows
                spacing: 12
                // Copies selected elsewhere stay reachable from an empty page.
                Text {
                    textFormat: Text.PlainText
                    objectName: "shelf-no-rows-selected"
                    visible: screen.bulk.selecting && screen.bulk.selectedCount > 0
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.bulk.selectedCount + " selected outside this page"
                    font: page.themeData.text.bodyMedium.font
                    color: page.themeData.scheme.onSurface
                }
                Row {
                    visible: screen.bulk.selecting && screen.bulk.selectedCount > 0
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    StyledButton {
                        objectName: "shelf-no-rows-review"
                        text: "Review selected"
                        enabled: !screen.bulk.running
                        onClicked: screen.bulk.reviewSelected()
                    }
                    StyledButton {
                        objectName: "shelf-no-rows-clear-selection"
                        text: "Clear selection"
                        enabled: !screen.bulk.running
                        onClicked: screen.bulk.clearSelection()
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "shelf-no-rows-text"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.noRowsText
                    font: page.themeData.text.bodyLarge.font
                    color: page.themeData.scheme.onSurface
                }
                StyledButton {
                    objectName: "shelf-return-first"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: screen.returnToFirstShown
                    text: "Return to first page"
                    onClicked: screen.returnToFirstPage()
                }
                StyledButton {
                    objectName: "shelf-clear-filters"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Clear filters"
                    onClicked: screen.clearFilters()
                }
            }

            ColumnLayout {
                anchors.fill: parent
                visible: screen.pageState === ShelfScreenModel.Rows
                spacing: 0

                Flickable {
                    objectName: "shelf-controls-scroll"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(controls.implicitHeight, pageArea.height * 0.55)
                    contentHeight: controls.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds

                    Column {
                        id: controls
                        x: 20
                        width: parent.width - 40
                        topPadding: 8
                        spacing: 8
                        ShelfSelectionBar {
                            visible: screen.bulk.selecting
                            width: parent.width
                            run: screen.bulk
                            shareOrigin: page.shareOrigin
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "shelf-header"
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: screen.headerText
                            font: page.themeData.eyebrow.font
                            color: page.themeData.eyebrow.color
                            // Which copies the page shows, for a screen reader too.
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Flow {
                            objectName: "shelf-pager"
                            visible: screen.pagerShown
                            width: parent.width
                            spacing: 8
                            StyledButton {
                                objectName: "shelf-previous"
                                text: "Previous page"
                                enabled: screen.previousEnabled
                                onClicked: screen.previousPage()
                            }
                            StyledButton {
                                objectName: "shelf-jump"
                                text: screen.jumpLabel
                                enabled: screen.jumpEnabled
                                onClicked: page.startPageJump()
                            }
                            StyledButton {
                                objectName: "shelf-next"
                                text: "Next page"
                                enabled: screen.nextEnabled
                                onClicked: screen.nextPage()
                            }
                        }
                    }
                }

                BookGrid {
                    id: grid
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    gridModel: screen.grid
                    context: page.context
                    textScale: page.textScale
                }
            }
        }
    }

    Connections {
        target: screen
        // A new list shows from its top.
        function onViewChanged() {
            if (screen.gridKey === page.shownGridKey)
                return
            page.shownGridKey = screen.gridKey
            grid.showFromTop()
        }
    }

    // The two dialogs are built when first opened, not with the page: the
    // first page is drawn without waiting for them. Once built they stay.
    function startFilterDialog() {
        filterDialog.active = true
        filterDialog.item.start()
    }
    function startPageJump() {
        jumpDialog.active = true
        jumpDialog.item.start()
    }

    Loader {
        id: filterDialog
        active: false
        sourceComponent: ShelfFilterDialog {
            parent: Overlay.overlay
            screen: page.screen
        }
    }

    Loader {
        id: jumpDialog
        active: false
        sourceComponent: PageJumpDialog {
            parent: Overlay.overlay
            screen: page.screen
        }
    }
}
