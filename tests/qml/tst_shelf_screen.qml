import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Veltrane

Item {
    id: host
    width: 1000
    height: 760

    VeltraneAppModel {
        id: appModel
    }

    Component {
        id: screenComponent
        ShelfScreen {
            anchors.fill: parent
            context: appModel.context
            title: "My Library"
            emptyTitle: "Your library is empty"
            emptyMessage: "Tap Scan to add a book by its barcode, or search for it by title."
        }
    }

    TestCase {
        name: "ShelfScreen"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        // Through the item tree as well: items a Repeater makes have no
        // QObject parent for findChild to follow.
        function findItem(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children !== undefined ? Array.from(item.children) : []
            if (item.contentItem && kids.indexOf(item.contentItem) < 0)
                kids.push(item.contentItem)
            for (const kid of kids) {
                const found = findItem(kid, name)
                if (found)
                    return found
            }
            return null
        }

        function find(root, name) {
            return findChild(root, name) || findItem(root, name)
        }

        function test_lists_data() {
            return [
                { tag: "library", list: "library", eyebrow: "THE LIVING LIBRARY", chips: true },
                { tag: "wishlist", list: "wishlist", eyebrow: "GIFTS, SOLVED", chips: false },
            ]
        }

        function test_lists(data) {
            const page = createTemporaryObject(screenComponent, host, { list: data.list })
            verify(page !== null)
            waitForRendering(page)
            compare(page.objectName, "shelf-page-" + data.list)
            compare(find(page, "shelf-eyebrow").text, data.eyebrow)
            compare(find(page, "page-title").text, "My Library")
            compare(find(page, "shelf-search").label, "Search a title, author, or ISBN")
            compare(find(page, "shelf-status-0") !== null && find(page, "shelf-status-0").visible, data.chips)
            // Nothing narrows the list: no removable chips.
            compare(find(page, "shelf-filter-chips").visible, false)
        }

        // The app bar: the toolbar, then the search row and (Library) the
        // status chips, with nothing below them.
        function test_appBarHeight_data() {
            return [
                { tag: "library", list: "library", textScale: 1, height: 72 + 108 },
                { tag: "wishlist", list: "wishlist", textScale: 1, height: 72 + 60 },
                { tag: "library, large text", list: "library", textScale: 1.5, height: 104 + 148 },
                { tag: "wishlist, large text", list: "wishlist", textScale: 1.5, height: 104 + 100 },
            ]
        }

        function test_appBarHeight(data) {
            const page = createTemporaryObject(screenComponent, host, { list: data.list, textScale: data.textScale })
            waitForRendering(page)
            const bar = find(page, "shelf-app-bar")
            compare(bar.height, data.height)
            const search = find(page, "shelf-search")
            const bottom = search.mapToItem(bar, 0, search.height).y
            verify(bottom <= bar.height, "the search field fits: " + bottom)
            if (data.list === "library") {
                const chip = find(page, "shelf-status-2")
                verify(chip.mapToItem(bar, 0, chip.height).y <= bar.height)
            }
        }

        // Each field's label stays on screen once the field holds text, and
        // names the field for assistive technology.
        function expectLabelled(field, label) {
            compare(field.label, label)
            compare(field.Accessible.name, label)
            verify(field.text.length > 0)
            verify(field.labelItem.visible)
            compare(field.labelItem.text, label)
            verify(field.labelItem.y + field.labelItem.height <= field.topPadding + 1,
                   label + " stays above the text")
        }

        function test_prefilledFieldsKeepTheirLabels() {
            const page = createTemporaryObject(screenComponent, host, {})
            waitForRendering(page)
            const search = find(page, "shelf-search")
            search.text = "dune"
            expectLabelled(search, "Search a title, author, or ISBN")

            // An empty shelf offers no jump button: the page opens the dialog.
            page.startPageJump()
            const jump = find(page, "page-jump-dialog")
            tryCompare(jump, "opened", true)
            expectLabelled(find(jump, "page-jump"), "Page (1\u20130)")
            mouseClick(find(jump, "page-jump-cancel"))
            tryCompare(jump, "visible", false)

            mouseClick(find(page, "shelf-filter-button"))
            const dialog = find(page, "shelf-filter-dialog")
            tryCompare(dialog, "opened", true)
            const labels = {
                "filter-author": "Author contains", "filter-genre": "Genre contains",
                "filter-shelf": "Named shelf (exact)", "filter-location": "Physical location (exact)",
                "filter-tag": "Tag (exact)"
            }
            for (const name in labels) {
                const field = find(dialog, name)
                verify(field !== null, name)
                field.text = "x"
                expectLabelled(field, labels[name])
            }
            compare(find(dialog, "filter-unvalued").label, "No current value")
            compare(find(dialog, "filter-no-cover").subtitle, "Neither a local cover nor a cover URL is selected.")
            compare(find(dialog, "filter-loaned").label, "Loaned copies")
            mouseClick(find(dialog, "filter-cancel"))
            tryCompare(dialog, "visible", false)
        }

        function test_filterDialogResetKeepsItOpen() {
            const page = createTemporaryObject(screenComponent, host, {})
            waitForRendering(page)
            mouseClick(find(page, "shelf-filter-button"))
            const dialog = find(page, "shelf-filter-dialog")
            verify(dialog !== null)
            tryCompare(dialog, "opened", true)
            const author = find(dialog, "filter-author")
            author.text = "Le Guin"
            const loaned = find(dialog, "filter-loaned")
            loaned.checked = true
            mouseClick(find(dialog, "filter-reset"))
            compare(author.text, "")
            compare(loaned.checked, false)
            verify(dialog.visible)
            mouseClick(find(dialog, "filter-cancel"))
            tryCompare(dialog, "visible", false)
        }
    }
}
