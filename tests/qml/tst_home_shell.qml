import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Veltrane

Item {
    id: host
    width: 1280
    height: 800

    Component {
        id: shellComponent
        Item {
            id: frame
            property bool light: false
            property alias shell: homeShell
            property alias appModel: appModel
            Material.theme: light ? Material.Light : Material.Dark

            Binding {
                target: AppTheme
                property: "appliedDark"
                value: !frame.light
            }

            VeltraneAppModel {
                id: appModel
            }
            HomeShell {
                id: homeShell
                anchors.fill: parent
                context: appModel.context
            }
        }
    }

    Component {
        id: appComponent
        VeltraneApp {
            libraryId: "local-v1"
        }
    }

    TestCase {
        name: "HomeShell"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        function makeShell(width, light) {
            const frame = createTemporaryObject(shellComponent, host, { width: width, height: 800, light: light })
            verify(frame !== null, "home shell created")
            waitForRendering(frame)
            return frame
        }

        function test_layouts_data() {
            const rows = []
            for (const light of [false, true]) {
                const theme = light ? "light" : "dark"
                rows.push({ tag: "desktop-" + theme, width: 1280, light: light, form: "desktop-shell" })
                rows.push({ tag: "rail-" + theme, width: 700, light: light, form: "tabbed-shell-rail" })
                rows.push({ tag: "bar-" + theme, width: 420, light: light, form: "tabbed-shell-bar" })
            }
            return rows
        }

        function test_layouts(data) {
            const frame = makeShell(data.width, data.light)
            const form = findChild(frame, "home-shell-form")
            tryVerify(() => form.item !== null)
            compare(form.item.objectName, data.form)
            if (data.form === "desktop-shell") {
                compare(findChild(form.item, "desktop-sidebar").width, 226)
                compare(findChild(form.item, "mac-scan-button").text, "Scan or add books")
                compare(findChild(form.item, "mac-find-button").text, "Find a book")
                verify(findChild(form.item, "sync-status-tile") !== null)
                for (const key of ["library", "wishlist", "tracking", "insights", "series", "tools", "account", "settings"])
                    verify(findChild(form.item, "mac-destination-" + key) !== null, key)
                const page = findChild(form.item, "desktop-page")
                tryVerify(() => page.item !== null)
                compare(page.item.objectName, "shelf-page-library")
                compare(page.item.title, "My Library")
            } else {
                const scan = findChild(form.item, "scan-fab")
                verify(scan !== null)
                verify(scan.visible)
                compare(scan.compact, data.form === "tabbed-shell-rail")
                compare(findChild(form.item, "navigation-rail").visible, data.form === "tabbed-shell-rail")
                compare(findChild(form.item, "navigation-bar").visible, data.form === "tabbed-shell-bar")
                const library = findChild(form.item, "tab-page-0")
                tryVerify(() => library.item !== null)
                compare(library.item.title, "My Library")
                compare(library.item.emptyTitle, "Your library is empty")
                // The insights page waits for its tab.
                compare(findChild(form.item, "tab-page-2").item, null)
            }
        }

        function test_tabsKeepTheirPages() {
            const frame = makeShell(420, false)
            const model = frame.shell.shell
            const form = findChild(frame, "home-shell-form")
            tryVerify(() => form.item !== null)
            const libraryPage = findChild(form.item, "tab-page-0").item
            verify(libraryPage !== null)

            mouseClick(findChild(form.item, "bar-nav-wishlist"))
            compare(model.selectedTab, 1)
            compare(findChild(form.item, "scan-fab").ToolTip.text, "Scan a book into your wishlist")
            mouseClick(findChild(form.item, "bar-nav-insights"))
            compare(model.selectedTab, 2)
            verify(!findChild(form.item, "scan-fab").visible)
            tryVerify(() => findChild(form.item, "tab-page-2").item !== null)
            mouseClick(findChild(form.item, "bar-nav-library"))
            // Same page object: its state survived the switches.
            compare(findChild(form.item, "tab-page-0").item, libraryPage)
            verify(findChild(form.item, "tab-page-2").item !== null)

            // Crossing 640 builds the pages anew; the tab stays.
            model.selectTab(1)
            frame.width = 700
            tryVerify(() => form.item !== null && form.item.objectName === "tabbed-shell-rail")
            compare(model.selectedTab, 1)
            tryVerify(() => findChild(form.item, "tab-page-0").item !== null)
            verify(findChild(form.item, "tab-page-0").item !== libraryPage)
        }

        function test_desktopDestinations() {
            const frame = makeShell(1280, false)
            const form = findChild(frame, "home-shell-form")
            tryVerify(() => form.item !== null)
            const page = findChild(form.item, "desktop-page")
            const router = frame.appModel.router

            mouseClick(findChild(form.item, "mac-destination-wishlist"))
            tryCompare(page.item, "objectName", "shelf-page-wishlist")
            compare(page.item.title, "Books worth sharing.")
            compare(findChild(form.item, "mac-scan-button").text, "Scan into wishlist")
            mouseClick(findChild(form.item, "mac-scan-button"))
            compare(router.currentLocation, "/scan?list=wishlist")
            router.pop()
            mouseClick(findChild(form.item, "mac-find-button"))
            compare(router.currentLocation, "/search?list=wishlist")
            router.pop()

            mouseClick(findChild(form.item, "mac-destination-tracking"))
            tryCompare(page.item, "objectName", "tracking-screen")
            compare(page.item.currentLoansOnly, false)
            const selected = findChild(form.item, "mac-destination-tracking")
            verify(selected.selected)
            compare(selected.Accessible.role, Accessible.Button)
        }

        // Narrowing the window never changes the page: a destination without a
        // tab stays on show, no tab marked, until a tab is picked.
        function test_narrowingKeepsThePage_data() {
            return [
                { tag: "tracking-rail", key: "tracking", page: "tracking-screen", width: 700 },
                { tag: "tracking-bar", key: "tracking", page: "tracking-screen", width: 420 },
                { tag: "series-bar", key: "series", page: "series-screen", width: 420 },
                { tag: "tools-rail", key: "tools", page: "collection-tools-screen", width: 700 },
                { tag: "tools-bar", key: "tools", page: "collection-tools-screen", width: 420 }
            ]
        }

        function test_narrowingKeepsThePage(data) {
            const frame = makeShell(1280, false)
            const form = findChild(frame, "home-shell-form")
            tryVerify(() => form.item !== null)
            mouseClick(findChild(form.item, "mac-destination-" + data.key))
            tryCompare(findChild(form.item, "desktop-page").item, "objectName", data.page)

            frame.width = data.width
            const tabbed = data.width < 640 ? "tabbed-shell-bar" : "tabbed-shell-rail"
            tryVerify(() => form.item !== null && form.item.objectName === tabbed)
            const other = findChild(form.item, "tab-page-other")
            tryVerify(() => other.item !== null)
            compare(other.item.objectName, data.page)
            verify(other.item.visible)
            verify(!findChild(form.item, "tab-pages").visible)
            const prefix = data.width < 640 ? "bar-nav-" : "rail-nav-"
            for (const key of ["library", "wishlist", "insights"])
                verify(!findChild(form.item, prefix + key).selected, key)

            // Back to the wide window: the same destination.
            frame.width = 1280
            tryVerify(() => form.item !== null && form.item.objectName === "desktop-shell")
            tryCompare(findChild(form.item, "desktop-page").item, "objectName", data.page)
            verify(findChild(form.item, "mac-destination-" + data.key).selected)

            // A tab picked in the narrow window replaces the page.
            frame.width = data.width
            tryVerify(() => form.item !== null && form.item.objectName === tabbed)
            mouseClick(findChild(form.item, prefix + "library"))
            tryVerify(() => findChild(form.item, "tab-page-other").item === null)
            verify(findChild(form.item, "tab-pages").visible)
            verify(findChild(form.item, prefix + "library").selected)
        }

        function topPage(app) {
            const pages = findChild(app, "navigator-pages")
            const loader = pages.itemAt(app.model.router.depth - 1)
            return loader ? loader.item : null
        }

        function test_routesOpen_data() {
            return [
                { tag: "/", page: "home-shell" },
                { tag: "/account", page: "account-screen" },
                { tag: "/series", page: "series-screen" },
                { tag: "/stats", page: "stats-screen" },
                { tag: "/tracking?filter=current-loans", page: "tracking-screen" },
                { tag: "/library?filter=reading", page: "shelf-page-library" },
                { tag: "/backup", page: "backup-screen" },
                { tag: "/import", page: "import-screen" },
                { tag: "/scan-batch", page: "scan-batch-screen" },
                { tag: "/inbox", page: "inbox-screen" },
                { tag: "/settings", page: "settings-screen" },
                { tag: "/tools", page: "collection-tools-screen" },
                { tag: "/welcome", page: "welcome-screen", backKey: true },
                { tag: "/search?list=wishlist", page: "book-search-screen" },
                { tag: "/scan", page: "scan-screen" },
                { tag: "/add?list=wishlist&isbn=9780441172719&edit=x", page: "add-edit-screen" },
                { tag: "/book/42", page: "book-detail-screen" },
                { tag: "/book/forty-two", page: "not-found-page" },
                { tag: "/nowhere", page: "not-found-page" }
            ]
        }

        function test_routesOpen(data) {
            const app = createTemporaryObject(appComponent, host, { width: 1280, height: 800 })
            verify(app !== null)
            tryVerify(() => topPage(app) !== null)
            compare(topPage(app).objectName, "home-shell")

            app.model.router.push(data.tag)
            tryVerify(() => topPage(app) !== null && topPage(app).objectName === data.page)
            const page = topPage(app)
            verify(page.visible)
            if (data.screen !== undefined) {
                compare(page.screen, data.screen)
                compare(page.location, data.tag)
                compare(findChild(page, "route-placeholder-location").text, data.tag)
            }
            if (data.page === "shelf-page-library") {
                compare(page.title, "Library")
                compare(page.filter, "reading")
                compare(page.emptyTitle, "Your library is waiting")
            }
            if (data.page !== "home-shell") {
                if (data.backKey) {
                    // The guide has no back button: the back key closes it.
                    keyClick(Qt.Key_Left, Qt.AltModifier)
                } else {
                    const back = findChild(page, "page-back")
                    verify(back.visible)
                    mouseClick(back)
                }
                compare(app.model.router.depth, 1)
                tryVerify(() => topPage(app).objectName === "home-shell" && topPage(app).visible)
            }
        }

        function test_addRouteFields() {
            const app = createTemporaryObject(appComponent, host, { width: 1280, height: 800 })
            app.model.router.push("/add?list=wishlist&isbn=9780441172719&edit=x")
            tryVerify(() => topPage(app) !== null && topPage(app).objectName === "add-edit-screen")
            const form = topPage(app).screen
            compare(form.list, 1)
            compare(form.isbn, "9780441172719")
            // "x" is no row id: a new copy.
            compare(form.screenTitle, "Add book")
            compare(form.dirty, false)
        }

        function test_trackingRouteFields() {
            const app = createTemporaryObject(appComponent, host, { width: 1280, height: 800 })
            app.model.router.push("/tracking?filter=current-loans")
            tryVerify(() => topPage(app) !== null && topPage(app).objectName === "tracking-screen")
            compare(topPage(app).currentLoansOnly, true)
        }

        function test_notFoundGoesHome() {
            const app = createTemporaryObject(appComponent, host, { width: 1280, height: 800 })
            app.model.router.push("/book/abc")
            tryVerify(() => topPage(app) !== null && topPage(app).objectName === "not-found-page")
            mouseClick(findChild(topPage(app), "designed-empty-action"))
            compare(app.model.router.depth, 1)
            tryVerify(() => topPage(app) !== null && topPage(app).objectName === "home-shell")
        }
    }
}
