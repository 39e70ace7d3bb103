import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Veltrane

Item {
    id: host
    width: 1000
    height: 900
    Material.theme: Material.Dark

    Component {
        id: gridComponent
        Item {
            id: frame
            width: 959
            height: 800
            property alias grid: bookGrid
            property alias model: gridModel
            property alias appModel: appModel

            VeltraneAppModel {
                id: appModel
            }
            BookGridModel {
                id: gridModel
            }
            BookGrid {
                id: bookGrid
                anchors.fill: parent
                gridModel: gridModel
                context: appModel.context
            }
        }
    }

    Component {
        id: placeholderComponent
        CoverPlaceholder {
            title: "A Very Long Title Of A Book That Needs Several Lines To Show"
        }
    }

    Component {
        id: coverComponent
        BookCover {
            width: 120
            height: 180
        }
    }

    Component {
        id: emptyComponent
        EmptyShelf {
            width: 600
            height: 500
            title: "Your library is empty"
            message: "Tap Scan to add a book by its barcode, or search for it by title."
        }
    }

    TestCase {
        name: "BookGrid"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        // Two copies of one book (ISBN-10 and ISBN-13), one without authors, one on the wishlist.
        function books() {
            return [
                { id: 12, title: "Dune", authors: "Frank Herbert", isbn: "0-306-40615-2" },
                { id: 4, title: "Notes", authors: "" },
                { id: 7, title: "Dune", authors: "Frank Herbert", isbn: "9780306406157" },
                { id: 9, title: "Emma", authors: "Jane Austen", list: 1 }
            ]
        }

        function makeGrid() {
            const frame = createTemporaryObject(gridComponent, host)
            verify(frame !== null, "grid created")
            frame.model.setBookMaps(books())
            waitForRendering(frame)
            tryVerify(() => findChild(frame, "book-card-9") !== null)
            return frame
        }

        function test_cardsOutsideSelection() {
            const frame = makeGrid()
            compare(frame.model.count, 4)
            compare(frame.grid.columns, 5)
            for (const id of [12, 4, 7, 9]) {
                const card = findChild(frame, "book-card-" + id)
                verify(card !== null, "card " + id)
                // The check box is only made while selecting.
                compare(findChild(card, "book-card-check"), null)
                compare(findChild(card, "book-card-organization").visible, false)
                verify(card.height / card.width > 1.7, "cell aspect 0.56")
            }
            const lower = findChild(frame, "book-card-7")
            compare(findChild(lower, "book-card-copy-label").text, "Copy 1 of 2")
            compare(findChild(findChild(frame, "book-card-12"), "book-card-copy-label").text, "Copy 2 of 2")
            const notes = findChild(frame, "book-card-4")
            compare(findChild(notes, "book-card-authors").visible, false)
            compare(findChild(notes, "book-card-copy-label").visible, false)
            compare(findChild(notes, "book-card-title").text, "Notes")
            // No cover file nor address: the drawn placeholder.
            compare(findChild(notes, "book-cover").shown, "placeholder")
        }

        // Titles of one and two lines, cards with and without authors and
        // copy labels, in and out of selection mode: every cover of a row has
        // the same box at the same height, every title starts at the same y.
        function test_rowsLineUp() {
            const frame = makeGrid()
            const page = books().concat([
                { id: 20, title: "A Title Long Enough To Need Two Lines And More Besides", authors: "Somebody With A Very Long Name Indeed" },
            ])
            frame.model.setBookMaps(page)
            tryVerify(() => findChild(frame, "book-card-20") !== null)
            const ids = [12, 4, 7, 9, 20]
            const check = (what) => {
                const first = findChild(frame, "book-card-" + ids[0])
                const box = findChild(first, "book-card-cover-box")
                const title = findChild(first, "book-card-title")
                for (const id of ids.slice(1)) {
                    const card = findChild(frame, "book-card-" + id)
                    compare(card.y, first.y, what + ": card " + id + " in the first row")
                    const other = findChild(card, "book-card-cover-box")
                    compare(other.mapToItem(card, 0, 0).y, box.mapToItem(first, 0, 0).y, what + ": cover y of " + id)
                    compare(other.height, box.height, what + ": cover height of " + id)
                    compare(other.width, box.width, what + ": cover width of " + id)
                    compare(findChild(card, "book-card-title").y, title.y, what + ": title y of " + id)
                }
                verify(box.height > 100, what + ": the cover keeps most of the card")
            }
            check("labels on the page")
            // The covers keep their size on a page with copy labels, without
            // them and while selecting: the cards grow instead.
            const coverSize = () => {
                const box = findChild(findChild(frame, "book-card-12"), "book-card-cover-box")
                return Qt.size(box.width, box.height)
            }
            const withLabels = coverSize()
            frame.model.setBookMaps(page.filter(b => b.id !== 7).concat([{ id: 21, title: "Persuasion", authors: "Jane Austen" }]))
            ids.splice(2, 1, 21)
            tryVerify(() => findChild(frame, "book-card-21") !== null)
            check("no labels")
            compare(coverSize(), withLabels, "the cover changed with the copy labels")
            const plainCard = frame.grid.cardHeight
            frame.model.setDetailMaps({ "4": { shelfName: "Hall", physicalLocation: "Top shelf with a long name" } })
            frame.model.setSelectedIds([4])
            check("selecting")
            compare(coverSize(), withLabels, "the cover changed while selecting")
            verify(frame.grid.cardHeight > plainCard, "the card grew for the check box and the organization")
        }

        // The box's four corners outside its rounding show the backdrop, its
        // middle the cover, and a band below it the shadow; at a whole and at
        // a fractional box width, where the right-hand corners fall between
        // pixels.
        function test_coverCornersAndShadow_data() {
            return [{ tag: "959 wide", width: 959 }, { tag: "1001 wide", width: 1001 }]
        }
        function test_coverCornersAndShadow(data) {
            const frame = makeGrid()
            frame.width = data.width
            waitForRendering(frame)
            const card = findChild(frame, "book-card-4")
            const box = findChild(card, "book-card-cover-box")
            const image = grabImage(frame)
            const at = box.mapToItem(frame, 0, 0)
            const left = Math.ceil(at.x), top = Math.ceil(at.y)
            const right = Math.floor(at.x + box.width) - 1, bottom = Math.floor(at.y + box.height) - 1
            const backdrop = frame.grid.backdrop
            const isBackdrop = (x, y) => {
                const c = image.pixel(x, y)
                return Math.abs(c.r - backdrop.r) < 0.03 && Math.abs(c.g - backdrop.g) < 0.03
                        && Math.abs(c.b - backdrop.b) < 0.03 && c.a > 0.97
            }
            for (const [x, y] of [[left, top], [right, top], [left, bottom], [right, bottom]])
                verify(isBackdrop(x, y), "corner pixel " + x + "," + y + " is " + image.pixel(x, y))
            const middle = Math.round(at.x + box.width / 2)
            verify(!isBackdrop(middle, Math.round(at.y + box.height / 2)), "the cover shows in the middle")
            verify(!isBackdrop(left + 6, top), "the top edge beside the corner is the cover's")
            verify(!isBackdrop(right - 6, bottom), "the bottom edge beside the corner is the cover's")
            // Two pixels below the box: the shadow's bands, not nothing.
            verify(image.pixel(middle, bottom + 3).a > 0.1, "shadow below the box: " + image.pixel(middle, bottom + 3))
        }

        // A page of the same length replaces the old one in its cells: the
        // view keeps the cells it made and they show the new books.
        function test_samePageLengthReusesTheCells() {
            const frame = makeGrid()
            const view = frame.grid.view
            const cells = [0, 1, 2, 3].map(i => view.itemAtIndex(i))
            frame.model.setBookMaps([
                { id: 31, title: "Middlemarch", authors: "George Eliot" },
                { id: 32, title: "Ulysses", authors: "James Joyce" },
                { id: 33, title: "Beloved", authors: "Toni Morrison" },
                { id: 34, title: "Kindred", authors: "Octavia E. Butler" }
            ])
            for (let i = 0; i < 4; ++i)
                verify(view.itemAtIndex(i) === cells[i], "cell " + i + " kept")
            const card = findChild(frame, "book-card-32")
            verify(card !== null)
            compare(findChild(card, "book-card-title").text, "Ulysses")
            compare(findChild(card, "book-card-authors").text, "James Joyce")
            compare(findChild(card, "book-card-copy-label").visible, false)
            compare(findChild(frame, "book-card-9"), null)
            // A shorter page drops the cells beyond it.
            frame.model.setBookMaps([{ id: 41, title: "Emma", authors: "Jane Austen" }])
            compare(frame.model.count, 1)
            tryVerify(() => findChild(frame, "book-card-32") === null)
            verify(findChild(frame, "book-card-41") !== null)
        }

        function test_selectionShowsCheckBoxAndOrganization() {
            const frame = makeGrid()
            frame.model.setDetailMaps({ "4": { shelfName: "Hall", physicalLocation: "Top shelf" } })
            frame.model.setSelectedIds([4])
            const notes = findChild(frame, "book-card-4")
            const check = findChild(notes, "book-card-check")
            verify(check.visible)
            verify(check.checked)
            compare(check.Accessible.name, "Select Notes, Hall, Top shelf")
            compare(findChild(notes, "book-card-organization").text, "Hall \u00B7 Top shelf")

            const toggles = signalSpy.createObject(frame, { target: frame.model, signalName: "toggleRequested" })
            mouseClick(findChild(frame, "book-card-9"))
            compare(toggles.count, 1)
            compare(toggles.signalArguments[0][0], 9)

            frame.model.endSelection()
            tryVerify(() => findChild(notes, "book-card-check") === null)
            verify(!findChild(notes, "book-card-organization").visible)
        }

        function test_tapOpensTheBookPage() {
            const frame = makeGrid()
            const opens = signalSpy.createObject(frame, { target: frame.model, signalName: "openBookPageRequested" })
            mouseClick(findChild(frame, "book-card-9"))
            compare(opens.count, 1)
            compare(opens.signalArguments[0][0], 9)
            compare(opens.signalArguments[0][1], "/book/9")
            // The grid only asks: the shelf screen decides whether it opens.
            compare(frame.appModel.router.depth, 1)
        }

        function test_longPressOpensTheActionsSheet() {
            const frame = makeGrid()
            const card = findChild(frame, "book-card-9")
            mousePress(card)
            wait(1000)
            mouseRelease(card)
            tryVerify(() => card.sheet !== null)
            const sheet = card.sheet
            tryVerify(() => sheet.opened)
            compare(findChild(sheet.contentItem, "book-actions-move").text, "Move to Library")
            compare(findChild(sheet.contentItem, "book-actions-title").text, "Emma")
            compare(findChild(sheet.contentItem, "book-actions-authors").text, "Jane Austen")
            sheet.close()
            // Closed, the sheet is let go.
            tryVerify(() => card.sheet === null)
        }

        // A sheet opened for one copy goes when its cell shows the next page.
        function test_refilledCardDropsItsSheet() {
            const frame = makeGrid()
            const card = findChild(frame, "book-card-9")
            mousePress(card)
            wait(1000)
            mouseRelease(card)
            tryVerify(() => card.sheet !== null && card.sheet.opened)
            frame.model.setBookMaps([
                { id: 51, title: "Middlemarch" }, { id: 52, title: "Ulysses" },
                { id: 53, title: "Beloved" }, { id: 54, title: "Kindred" }
            ])
            compare(card.bookId, 54)
            tryVerify(() => card.sheet === null)
        }

        function test_placeholderForm_data() {
            return [
                { tag: "80 wide", width: 80, small: true },
                { tag: "90 wide", width: 90, small: false },
                { tag: "unbounded", width: 0, small: false }
            ]
        }

        function test_placeholderForm(data) {
            const placeholder = createTemporaryObject(placeholderComponent, host, { width: data.width, height: 130 })
            verify(placeholder !== null)
            compare(placeholder.small, data.small)
            compare(findChild(placeholder, "cover-placeholder-icon").visible, data.small)
            compare(findChild(placeholder, "cover-placeholder-title").visible, !data.small)
            waitForRendering(placeholder)
        }

        function test_coverWithoutLibraryShowsPlaceholder() {
            const cover = createTemporaryObject(coverComponent, host, { title: "Emma", localCoverPath: "assets/missing.jpg" })
            verify(cover !== null)
            compare(cover.choice.source, BookCoverModel.Placeholder)
            compare(cover.shown, "placeholder")
            compare(cover.choice.decodeWidth, 400)
        }

        function test_emptyShelf() {
            const empty = createTemporaryObject(emptyComponent, host)
            verify(empty !== null)
            compare(findChild(empty, "empty-shelf-title").text, "Your library is empty")
            compare(findChild(empty, "empty-shelf-message").text,
                    "Tap Scan to add a book by its barcode, or search for it by title.")
            verify(findChild(empty, "brand-mark-image") !== null)
            waitForRendering(empty)
        }
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }
}
