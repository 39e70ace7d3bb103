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

        function find(root, name) {
            return findChild(root, name)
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
            compare(find(page, "shelf-search").placeholderText, "Search a title, author, or ISBN")
            compare(find(page, "shelf-status-0") !== null && find(page, "shelf-status-0").visible, data.chips)
            // Nothing narrows the list: no removable chips.
            compare(find(page, "shelf-filter-chips").visible, false)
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
            mouseClick(find(dialog, "filter-reset"))
            compare(author.text, "")
            verify(dialog.visible)
            mouseClick(find(dialog, "filter-cancel"))
            tryCompare(dialog, "visible", false)
        }
    }
}
