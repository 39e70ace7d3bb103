import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.shell

// The tabbed home layouts: Library, Wishlist and Insights, with a navigation
// rail at the left (`rail`) or a bottom navigation bar. The pages stay alive
// in a stack that shows the selected one; the insights page is built only
// once its tab was selected. A page of the desktop shell without a tab
// (the window narrowed while it was on show) stays in their place until a
// tab is picked.
Item {
    id: root

    property HomeShellModel shell: null
    property ScreenContext context: null
    property bool rail: false

    readonly property var themeData: AppTheme.current
    readonly property var destinations: [
        { label: "Library", icon: "library_books_outlined", selectedIcon: "library_books" },
        { label: "Wishlist", icon: "favorite_outlined", selectedIcon: "favorite" },
        { label: "Insights", icon: "insights_outlined", selectedIcon: "insights" }
    ]
    readonly property real railWidth: rail ? 80 : 0
    readonly property real barHeight: rail ? 0 : themeData.navigationBar.height

    objectName: rail ? "tabbed-shell-rail" : "tabbed-shell-bar"

    function iconUrl(name) {
        return "qrc:/assets/icons/" + name + ".svg"
    }

    Rectangle {
        id: railPane
        objectName: "navigation-rail"
        visible: root.rail
        width: root.railWidth
        height: parent.height
        color: root.themeData.navigationRail.background

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 16
            spacing: 12

            // Room for the scan button, which sits here in the rail form.
            Item { width: 56; height: 56 + 4 }

            Repeater {
                model: root.rail ? root.destinations : []
                delegate: NavItem {
                    required property var modelData
                    required property int index
                    objectName: "rail-nav-" + modelData.label.toLowerCase()
                    anchors.horizontalCenter: parent.horizontalCenter
                    barStyle: false
                    label: modelData.label
                    iconSource: root.iconUrl(modelData.icon)
                    selectedIconSource: root.iconUrl(modelData.selectedIcon)
                    selected: root.shell.selectedTab === index && !root.shell.tabbedPageShown
                    onClicked: root.shell.selectTab(index)
                }
            }
        }

        IconButton {
            objectName: "rail-inbox"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            label: "Inbox"
            icon.source: "qrc:/assets/icons/notifications_outlined.svg"
            onClicked: root.shell.openInbox()
        }
    }

    Rectangle {
        objectName: "navigation-rail-divider"
        visible: root.rail
        x: root.railWidth
        width: 1
        height: parent.height
        color: root.themeData.divider.color
    }

    StackLayout {
        id: pages
        objectName: "tab-pages"
        x: root.rail ? root.railWidth + 1 : 0
        width: parent.width - x
        height: parent.height - root.barHeight
        visible: !root.shell.tabbedPageShown
        currentIndex: root.shell.selectedTab

        PageLoader {
            objectName: "tab-page-0"
            context: root.context
            page: root.shell.tabPage(HomeShellModel.LibraryTab)
        }
        PageLoader {
            objectName: "tab-page-1"
            context: root.context
            page: root.shell.tabPage(HomeShellModel.WishlistTab)
        }
        PageLoader {
            objectName: "tab-page-2"
            context: root.context
            wanted: root.shell.insightsVisited
            page: root.shell.tabPage(HomeShellModel.InsightsTab)
        }
    }

    PageLoader {
        objectName: "tab-page-other"
        x: pages.x
        width: pages.width
        height: pages.height
        context: root.context
        active: root.shell.tabbedPageShown
        page: root.shell.tabbedPage
    }

    Rectangle {
        id: bar
        objectName: "navigation-bar"
        visible: !root.rail
        anchors.bottom: parent.bottom
        width: parent.width
        height: root.barHeight
        color: root.themeData.navigationBar.background

        Row {
            anchors.fill: parent

            Repeater {
                model: root.rail ? [] : root.destinations
                delegate: NavItem {
                    required property var modelData
                    required property int index
                    objectName: "bar-nav-" + modelData.label.toLowerCase()
                    width: bar.width / root.destinations.length
                    height: bar.height
                    barStyle: true
                    label: modelData.label
                    iconSource: root.iconUrl(modelData.icon)
                    selectedIconSource: root.iconUrl(modelData.selectedIcon)
                    selected: root.shell.selectedTab === index && !root.shell.tabbedPageShown
                    onClicked: root.shell.selectTab(index)
                }
            }
        }
    }

    // One scan button for both forms: round at the top of the rail, extended
    // above the bottom bar.
    ScanButton {
        id: scanButton
        visible: root.shell.scanButtonShown
        x: root.rail ? (root.railWidth - width) / 2 : root.width - width - 16
        y: root.rail ? 16 : root.height - root.barHeight - height - 16
        compact: root.rail
        listName: root.shell.scanList
        onClicked: root.shell.scan()
    }
}
