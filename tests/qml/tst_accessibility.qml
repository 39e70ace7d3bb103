import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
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
        id: iconButton
        Frame {
            id: frame
            IconButton { objectName: "control"; label: "Edit"; icon.source: "qrc:/assets/icons/edit.svg"; onClicked: frame.clicks++ }
        }
    }
    Component {
        id: menuFrame
        Frame {
            id: frame
            property alias menu: menu
            property int chosen: -1
            ThemedMenu {
                id: menu
                MenuEntry { objectName: "plain"; text: "Add manually"; onTriggered: frame.clicks++ }
                MenuEntry { objectName: "long"; text: "An entry with a label much longer than the menu's least width" }
                Repeater {
                    model: ["Recently added", "Title"]
                    ChoiceMenuEntry {
                        required property int index
                        required property string modelData
                        objectName: "choice-" + index
                        text: modelData
                        checked: frame.chosen === index
                        onTriggered: frame.chosen = index
                    }
                }
            }
        }
    }
    Component {
        id: multiLine
        Frame {
            property alias area: area
            MultiLineField { id: area; objectName: "control"; width: 300; text: "signed" }
            Button { objectName: "after"; y: 80; text: "After" }
        }
    }
    Component {
        id: passwordField
        Frame {
            LabelledField { objectName: "control"; width: 300; label: "Password"; password: true }
            Button { objectName: "after"; y: 80; text: "After" }
        }
    }
    Component {
        id: themedDialog
        AppDialog {
            title: "Track this copy"
            width: 420
            contentItem: LabelledField { objectName: "inside"; label: "Person" }
            footer: DialogFooter {
                Item { Layout.fillWidth: true }
                StyledButton { objectName: "text-kind"; text: "Cancel" }
                StyledButton { objectName: "outlined-kind"; kind: "outlined"; text: "Later" }
                StyledButton { objectName: "filled-kind"; kind: "filled"; text: "Save" }
            }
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
                { tag: "icon button", component: iconButton, name: "Edit" },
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
            verify(!AccessibilityProbe.disabled(control), "reported enabled")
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

        // A greyed button reads as dimmed, and back as enabled once it is.
        function test_disabledButtonIgnoresThePressAction() {
            const frame = createTemporaryObject(disabledButton, host)
            waitForRendering(frame)
            const control = findChild(frame, "control")
            AccessibilityProbe.press(control)
            compare(frame.clicks, 0)
            verify(AccessibilityProbe.disabled(control), "reported disabled")
            verify(!AccessibilityProbe.focusable(control))
            compare(AccessibilityProbe.name(control), "Next page")
            compare(AccessibilityProbe.role(control), Accessible.Button)
            control.enabled = true
            verify(!AccessibilityProbe.disabled(control), "reported enabled")
            verify(AccessibilityProbe.press(control))
            compare(frame.clicks, 1)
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
            // With the keys in the search, the field alone reads as focused:
            // not the page around it too.
            search.forceActiveFocus(Qt.TabFocusReason)
            compare(AccessibilityProbe.focusedInTree(search), [AccessibilityProbe.name(search) + " (" + Accessible.EditableText + ")"])
            verify(AccessibilityProbe.inTree(search))

            // The sort menu is named as its button.
            const sortMenu = findChild(page, "shelf-sort-menu")
            sortMenu.open()
            tryCompare(sortMenu, "opened", true)
            compare(AccessibilityProbe.name(AccessibilityProbe.popupOf(sortMenu.contentItem)), "Sort")
            sortMenu.close()
            tryCompare(sortMenu, "visible", false)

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
            // Space turns a switch on; Enter in the dialog applies it.
            const loaned = findItem(dialogItem, "filter-loaned")
            const loanedToggle = loaned.children[loaned.children.length - 1]
            loanedToggle.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            verify(loaned.checked)
            verify(dialog.visible, "Space only toggles")
            keyClick(Qt.Key_Return)
            tryCompare(dialog, "visible", false)
            verify(dialog.applied, "Enter on a switch applies the filters")

            // Enter in a field applies too.
            verify(AccessibilityProbe.press(findChild(page, "shelf-filter-button")))
            tryCompare(dialog, "opened", true)
            const genre = findItem(dialogItem, "filter-genre")
            genre.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_F)
            keyClick(Qt.Key_Enter)
            tryCompare(dialog, "visible", false)
            verify(dialog.applied, "Enter in a field applies the filters")
        }

        // Menus: entries answer the press action, a single-choice menu marks
        // its choice with a radio mark (and reads it as checked), the
        // menu is as wide as its longest entry and drawn in the theme.
        function test_menus() {
            const frame = createTemporaryObject(menuFrame, host)
            const menu = frame.menu
            menu.open()
            tryCompare(menu, "opened", true)
            const plain = findItem(menu.contentItem, "plain")
            verify(AccessibilityProbe.press(plain))
            compare(frame.clicks, 1, "the press action triggers")
            tryCompare(menu, "visible", false)

            menu.open()
            tryCompare(menu, "opened", true)
            const longEntry = findItem(menu.contentItem, "long")
            verify(longEntry.width >= longEntry.implicitWidth, "the long entry is cut off")
            compare(menu.background.color, AppTheme.current.popupMenu.color)
            compare(menu.background.border.color, AppTheme.current.popupMenu.borderColor)
            compare(menu.background.border.width, 1)
            const choice = findItem(menu.contentItem, "choice-1")
            verify(String(choice.indicator).indexOf("RadioIndicator") >= 0, "a radio mark: " + choice.indicator)
            verify(!AccessibilityProbe.checked(choice))
            verify(AccessibilityProbe.press(choice))
            compare(frame.chosen, 1)
            tryCompare(menu, "visible", false)
            verify(AccessibilityProbe.checked(choice))
        }

        // Tab leaves a field of several lines instead of typing a tab.
        function test_multiLineFieldTab() {
            const frame = createTemporaryObject(multiLine, host)
            waitForRendering(frame)
            frame.area.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            verify(findChild(frame, "after").activeFocus, "Tab moved on")
            compare(frame.area.text, "signed")
            keyClick(Qt.Key_Backtab)
            verify(frame.area.activeFocus, "Shift+Tab came back")
            keyClick(Qt.Key_Return)
            compare(frame.area.text.indexOf("\n") >= 0 || frame.area.text.indexOf("\u2029") >= 0, true,
                    "Enter still starts a line")
        }

        // A password field is read as one, named by its label, and draws
        // no second label. What is typed never reaches the bus: not as its
        // value, not through the text interface, not in the edit events;
        // keyboard focus and Tab work as in any field.
        function test_passwordFieldIsLabelled() {
            AccessibilityProbe.recordTextEvents(true)
            const frame = createTemporaryObject(passwordField, host)
            waitForRendering(frame)
            const field = findChild(frame, "control")
            compare(AccessibilityProbe.role(field), Accessible.EditableText)
            verify(AccessibilityProbe.passwordEdit(field))
            compare(AccessibilityProbe.name(field), "Password")
            verify(AccessibilityProbe.inTree(field), "in the accessible tree")
            compare(field.echoMode, TextInput.Password)
            compare(field.placeholderTextColor, Qt.rgba(0, 0, 0, 0))
            compare(field.labelItem.color, AppTheme.current.inputField.labelStyle.color)

            field.forceActiveFocus(Qt.TabFocusReason)
            verify(AccessibilityProbe.focusable(field))
            for (const key of [Qt.Key_H, Qt.Key_U, Qt.Key_N, Qt.Key_T, Qt.Key_E, Qt.Key_R])
                keyClick(key)
            field.insert(field.length, "2")
            compare(field.text, "hunter2")
            // Its length as mask characters, the caret where it is.
            const mask = field.passwordCharacter.charAt(0)
            verify(mask.length === 1 && "hunter2".indexOf(mask) < 0, "mask: " + mask)
            compare(AccessibilityProbe.exposedText(field), mask.repeat(7))
            compare(AccessibilityProbe.caret(field), 7)
            // Any edit event carries the mask too.
            const sent = AccessibilityProbe.textEventsSent()
            for (const text of sent)
                compare(text, mask.repeat(text.length), "an edit event carried: " + text)
            keyClick(Qt.Key_Backspace)
            compare(AccessibilityProbe.exposedText(field), mask.repeat(6))
            AccessibilityProbe.recordTextEvents(false)
            keyClick(Qt.Key_Tab)
            verify(findChild(frame, "after").activeFocus, "Tab moves on")
        }

        // A dialog is named by its title; its buttons share height and
        // baseline; Escape closes it.
        function test_dialog() {
            const dialog = createTemporaryObject(themedDialog, host)
            dialog.open()
            tryCompare(dialog, "opened", true)
            const inside = findItem(dialog.contentItem, "inside")
            compare(AccessibilityProbe.name(AccessibilityProbe.popupOf(inside)), "Track this copy")
            compare(dialog.header.font, AppTheme.current.dialog.titleStyle.font)
            const kinds = ["text-kind", "outlined-kind", "filled-kind"].map(n => findItem(dialog.footer, n))
            for (const button of kinds) {
                compare(button.height, kinds[2].height, button.objectName)
                compare(button.y, kinds[2].y, button.objectName)
                compare(button.contentItem.y + button.contentItem.height / 2,
                        kinds[2].contentItem.y + kinds[2].contentItem.height / 2, button.objectName)
            }
            inside.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
        }
    }
}
