import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Veltrane
import VeltraneTest

// What a screen reader and a keyboard user get from our controls: the
// accessible role, name and press action (the call the desktop's
// accessibility bus makes for "Press"), Enter and Space, and the focus ring
// that Tab shows and a mouse press does not.
Item {
    id: host
    width: 1000
    height: 800
    Material.theme: Material.Dark

    // Each control sits in a frame with a button before it, so Tab can
    // bring the focus to it as a user would.
    component Frame: Item {
        default property alias content: slot.data
        property int clicks: 0
        width: 600
        height: 200
        Button { id: before; objectName: "before"; text: "Before" }
        Item { id: slot; y: 60; width: 500; height: 120 }
    }

    Component {
        id: styledButton
        Frame {
            id: frame
            StyledButton { objectName: "control"; kind: "filled"; text: "Filter shelf"; onClicked: frame.clicks++ }
        }
    }
    Component {
        id: navItem
        Frame {
            id: frame
            NavItem { objectName: "control"; label: "Wishlist"; onClicked: frame.clicks++ }
        }
    }
    Component {
        id: sidebarItem
        Frame {
            id: frame
            SidebarItem { objectName: "control"; width: 226; label: "Shelf tracking"; onClicked: frame.clicks++ }
        }
    }
    Component {
        id: scanButton
        Frame {
            id: frame
            ScanButton { objectName: "control"; listName: "wishlist"; onClicked: frame.clicks++ }
        }
    }
    Component {
        id: pageHeader
        Frame {
            id: frame
            PageHeader { width: 500; title: "Series"; showBack: true; onBack: frame.clicks++ }
        }
    }
    Component {
        id: disabledButton
        Frame {
            id: frame
            StyledButton { objectName: "control"; text: "Next page"; enabled: false; onClicked: frame.clicks++ }
        }
    }

    Component {
        id: gridComponent
        Item {
            width: 959
            height: 700
            property alias grid: bookGrid
            property alias model: gridModel
            property alias appModel: appModel
            Button { objectName: "before"; text: "Before" }
            VeltraneAppModel { id: appModel }
            BookGridModel { id: gridModel }
            BookGrid {
                id: bookGrid
                y: 60
                width: parent.width
                height: parent.height - 60
                gridModel: gridModel
                context: appModel.context
            }
        }
    }

    Component {
        id: sheetComponent
        BookActionsSheet {
            title: "Emma"
            authors: "Jane Austen"
            otherListName: "Library"
            otherListIcon: "library_books"
        }
    }

    VeltraneAppModel {
        id: shelfAppModel
    }

    Component {
        id: shelfComponent
        ShelfScreen {
            anchors.fill: parent
            context: shelfAppModel.context
            title: "My Library"
            emptyTitle: "Your library is empty"
            emptyMessage: "Tap Scan to add a book by its barcode, or search for it by title."
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    TestCase {
        name: "Accessibility"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        // Through the item tree: items a Repeater makes have no QObject
        // parent for findChild to follow.
        function findItem(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findItem(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function ring(item) {
            const found = findChild(item, "focus-ring")
            return found !== null && found.visible
        }

        function test_buttons_data() {
            return [
                { tag: "styled button", component: styledButton, name: "Filter shelf" },
                { tag: "navigation item", component: navItem, name: "Wishlist" },
                { tag: "sidebar item", component: sidebarItem, name: "Shelf tracking" },
                { tag: "scan button", component: scanButton, name: "Scan a book into your wishlist" },
                { tag: "page header back", component: pageHeader, name: "Back", control: "page-back" },
            ]
        }

        function test_buttons(data) {
            const frame = createTemporaryObject(data.component, host)
            verify(frame !== null)
            waitForRendering(frame)
            const control = findChild(frame, data.control || "control")
            verify(control !== null)

            compare(AccessibilityProbe.role(control), Accessible.Button)
            compare(AccessibilityProbe.name(control), data.name)
            verify(AccessibilityProbe.inTree(control), "in the accessible tree")
            verify(AccessibilityProbe.press(control))
            compare(frame.clicks, 1, "the press action clicks")

            // A mouse press shows no ring.
            mouseClick(control)
            compare(frame.clicks, 2)
            verify(!ring(control), "no ring after a click")

            // Tab brings the focus and the ring; Enter, Return and Space click.
            findChild(frame, "before").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            verify(control.activeFocus, "reached with Tab")
            verify(ring(control), "the ring shows")
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            keyClick(Qt.Key_Space)
            compare(frame.clicks, 5)
            keyClick(Qt.Key_Backtab)
            verify(!ring(control), "the ring goes with the focus")
        }

        function test_disabledButtonIgnoresThePressAction() {
            const frame = createTemporaryObject(disabledButton, host)
            waitForRendering(frame)
            AccessibilityProbe.press(findChild(frame, "control"))
            compare(frame.clicks, 0)
        }

        function makeGrid() {
            const frame = createTemporaryObject(gridComponent, host)
            verify(frame !== null)
            frame.model.setBookMaps([
                { id: 12, title: "Dune", authors: "Frank Herbert", isbn: "0-306-40615-2" },
                { id: 4, title: "Notes", authors: "" },
                { id: 7, title: "Dune", authors: "Frank Herbert", isbn: "9780306406157" },
                { id: 9, title: "Emma", authors: "Jane Austen", list: 1 }
            ])
            waitForRendering(frame)
            tryVerify(() => findChild(frame, "book-card-9") !== null)
            return frame
        }

        function test_cardsAreNamedButtons_data() {
            return [
                { tag: "with authors", id: 9, name: "Emma, Jane Austen", description: "" },
                { tag: "without authors", id: 4, name: "Notes", description: "" },
                { tag: "a copy", id: 7, name: "Dune, Frank Herbert", description: "Copy 1 of 2" },
            ]
        }

        function test_cardsAreNamedButtons(data) {
            const frame = makeGrid()
            const card = findChild(frame, "book-card-" + data.id)
            verify(AccessibilityProbe.inTree(card), "exposed to assistive technology")
            compare(AccessibilityProbe.role(card), Accessible.Button)
            compare(AccessibilityProbe.name(card), data.name)
            compare(AccessibilityProbe.description(card), data.description)
            verify(AccessibilityProbe.focusable(card))
            const opens = createTemporaryObject(spyComponent, host, { target: frame.model, signalName: "openBookPageRequested" })
            verify(AccessibilityProbe.press(card))
            compare(opens.count, 1)
            compare(opens.signalArguments[0][1], "/book/" + data.id)
        }

        // One Tab stop: the first card takes the focus and its ring, the
        // arrows move both, Enter opens, the menu key opens the actions.
        function test_gridFromTheKeyboard() {
            const frame = makeGrid()
            const view = frame.grid.view
            const focusMark = findChild(frame, "book-grid-focus")
            verify(!focusMark.visible)
            findChild(frame, "before").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            const first = findChild(frame, "book-card-12")
            verify(first.activeFocus, "the first card has the focus")
            verify(focusMark.visible)
            compare(focusMark.x, first.mapToItem(focusMark.parent, 0, 0).x)
            keyClick(Qt.Key_Right)
            const second = findChild(frame, "book-card-4")
            verify(second.activeFocus)
            compare(focusMark.x, second.mapToItem(focusMark.parent, 0, 0).x)
            const opens = createTemporaryObject(spyComponent, host, { target: frame.model, signalName: "openBookPageRequested" })
            keyClick(Qt.Key_Space)
            compare(opens.count, 1)
            compare(opens.signalArguments[0][1], "/book/4")

            keyClick(Qt.Key_Menu)
            tryVerify(() => second.sheet !== null && second.sheet.opened)
            const move = findChild(second.sheet.contentItem, "book-actions-move")
            verify(move.activeFocus, "the sheet starts on its first entry")
            keyClick(Qt.Key_Down)
            verify(findChild(second.sheet.contentItem, "book-actions-delete").activeFocus)
            keyClick(Qt.Key_Escape)
            tryVerify(() => second.sheet === null)
            tryVerify(() => second.activeFocus, 3000, "the card has the focus back")
            verify(focusMark.visible)

            // Tab leaves the grid: the cards are one stop.
            keyClick(Qt.Key_Tab)
            verify(!view.activeFocus)
        }

        function test_sheetEntriesPress_data() {
            return [
                { tag: "move", entry: "book-actions-move", signal: "moveRequested", name: "Move to Library" },
                { tag: "delete", entry: "book-actions-delete", signal: "deleteRequested", name: "Delete" },
            ]
        }

        function test_sheetEntriesPress(data) {
            const sheet = createTemporaryObject(sheetComponent, host)
            const spy = createTemporaryObject(spyComponent, host, { target: sheet, signalName: data.signal })
            sheet.open()
            tryVerify(() => sheet.opened)
            const entry = findChild(sheet.contentItem, data.entry)
            compare(AccessibilityProbe.name(entry), data.name)
            verify(AccessibilityProbe.press(entry))
            compare(spy.count, 1)
            tryCompare(sheet, "visible", false)
        }

        function test_shelfControls() {
            const page = createTemporaryObject(shelfComponent, host)
            verify(page !== null)
            waitForRendering(page)
            const screen = page.screen

            const search = findChild(page, "shelf-search")
            compare(AccessibilityProbe.role(search), Accessible.EditableText)
            compare(AccessibilityProbe.name(search), "Search a title, author, or ISBN")

            for (const [key, name] of [["shelf-find", "Find a new book"], ["shelf-sort", "Sort"], ["shelf-more", "More"]]) {
                compare(AccessibilityProbe.role(findChild(page, key)), Accessible.Button, key)
                compare(AccessibilityProbe.name(findChild(page, key)), name, key)
            }

            // A status chip is a check box that the press action toggles.
            const reading = findChild(page, "shelf-status-1")
            compare(AccessibilityProbe.role(reading), Accessible.CheckBox)
            compare(AccessibilityProbe.name(reading), "Reading")
            verify(!AccessibilityProbe.checked(reading))
            verify(AccessibilityProbe.press(reading))
            compare(screen.statuses, [1])
            verify(AccessibilityProbe.checked(reading))
            // From the keyboard: Tab reaches it with its ring, Space and
            // Enter toggle it.
            findChild(page, "shelf-status-0").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            verify(reading.activeFocus)
            verify(ring(reading))
            keyClick(Qt.Key_Space)
            compare(screen.statuses, [])
            keyClick(Qt.Key_Enter)
            compare(screen.statuses, [1])

            // Its removable chip below: a button named for what it removes.
            tryVerify(() => findItem(page, "shelf-chip-status:reading") !== null)
            const chip = findItem(page, "shelf-chip-status:reading")
            compare(AccessibilityProbe.role(chip), Accessible.Button)
            compare(AccessibilityProbe.name(chip), "Remove Reading")
            verify(AccessibilityProbe.press(chip))
            compare(screen.statuses, [])

            // "Filter shelf" opens its dialog, the first field takes the keys,
            // every field and switch is named by its label.
            verify(AccessibilityProbe.press(findChild(page, "shelf-filter-button")))
            const dialog = findChild(page, "shelf-filter-dialog")
            tryCompare(dialog, "opened", true)
            const dialogItem = dialog.contentItem.parent
            const author = findItem(dialogItem, "filter-author")
            tryVerify(() => author.activeFocus, 3000, "the first field has the focus")
            const fields = [["filter-author", "Author contains"], ["filter-genre", "Genre contains"],
                            ["filter-shelf", "Named shelf (exact)"], ["filter-location", "Physical location (exact)"],
                            ["filter-tag", "Tag (exact)"]]
            for (const [key, label] of fields)
                compare(AccessibilityProbe.name(findItem(dialogItem, key)), label, key)
            const switches = [["filter-unvalued", "No current value"], ["filter-no-cover", "No cover"],
                              ["filter-loaned", "Loaned copies"]]
            for (const [key, label] of switches) {
                const row = findItem(dialogItem, key)
                const toggle = row.children[row.children.length - 1]
                compare(AccessibilityProbe.role(toggle), Accessible.CheckBox, key)
                compare(AccessibilityProbe.name(toggle), label, key)
            }
            // Enter turns a switch on, as Space does.
            const loaned = findItem(dialogItem, "filter-loaned")
            const loanedToggle = loaned.children[loaned.children.length - 1]
            loanedToggle.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            verify(loaned.checked)
            keyClick(Qt.Key_Space)
            verify(!loaned.checked)
            verify(AccessibilityProbe.press(findItem(dialogItem, "filter-cancel")))
            tryCompare(dialog, "visible", false)
        }
    }
}
