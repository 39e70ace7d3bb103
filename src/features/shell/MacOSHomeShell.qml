import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.sync
import Veltrane.features.shell

// The desktop shell: a sidebar of 226 with the brand, the scan and find
// buttons, the eight destinations and the sync status, and the selected
// destination's page beside it (built anew on every selection).
Item {
    id: root

    property HomeShellModel shell: null
    property ScreenContext context: null

    readonly property var themeData: AppTheme.current
    readonly property real sidebarWidth: 226
    readonly property var wordStyle: themeData.text.titleLarge
    readonly property font wordFont: Qt.font({
        family: "Cormorant Garamond",
        pixelSize: wordStyle.size,
        weight: 700,
        letterSpacing: wordStyle.letterSpacing,
        capitalization: Font.MixedCase
    })
    readonly property var destinations: [
        { id: HomeShellModel.Library, key: "library", label: "Library", icon: "menu_book" },
        { id: HomeShellModel.Wishlist, key: "wishlist", label: "Wishlist", icon: "favorite" },
        { id: HomeShellModel.Tracking, key: "tracking", label: "Shelf tracking", icon: "swap_horiz" },
        { id: HomeShellModel.Insights, key: "insights", label: "Insights", icon: "insights" },
        { id: HomeShellModel.Series, key: "series", label: "Series", icon: "collections_bookmark" },
        { id: HomeShellModel.Tools, key: "tools", label: "Collection tools", icon: "handyman" },
        { divider: true },
        { id: HomeShellModel.Account, key: "account", label: "Account", icon: "account_circle" },
        { id: HomeShellModel.Settings, key: "settings", label: "Settings", icon: "settings" }
    ]

    objectName: "desktop-shell"

    Rectangle {
        id: sidebar
        objectName: "desktop-sidebar"
        width: root.sidebarWidth
        height: parent.height
        color: root.themeData.navigationRail.background

        ColumnLayout {
            anchors.fill: parent
            anchors.topMargin: 20
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                spacing: 0

                Row {
                    objectName: "desktop-brand"
                    spacing: 10
                    Accessible.role: Accessible.Grouping
                    Accessible.name: "Veltrane"

                    Image {
                        objectName: "desktop-brand-mark"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 44
                        height: 44
                        source: "qrc:/assets/branding/veltrane-mark.png"
                        sourceSize: Qt.size(88, 88)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        mipmap: true
                    }
                    // One word on one line, its second half in the primary colour.
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            textFormat: Text.PlainText
                            text: "Velt"
                            font: root.wordFont
                            color: root.themeData.scheme.onSurface
                            lineHeightMode: Text.FixedHeight
                            lineHeight: root.wordStyle.size * 0.92
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: "rane"
                            font: root.wordFont
                            color: root.themeData.scheme.primary
                            lineHeightMode: Text.FixedHeight
                            lineHeight: root.wordStyle.size * 0.92
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                IconButton {
                    objectName: "desktop-inbox"
                    label: "Inbox"
                    icon.source: "qrc:/assets/icons/notifications_outlined.svg"
                    onClicked: root.shell.openInbox()
                }
            }

            StyledButton {
                objectName: "mac-scan-button"
                Layout.fillWidth: true
                // The sidebar is narrow: the label keeps its room.
                leftPadding: 12
                rightPadding: 12
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 22
                kind: "filled"
                text: root.shell.desktopScanLabel
                icon.source: "qrc:/assets/icons/qr_code_scanner.svg"
                onClicked: root.shell.desktopScan()
            }

            StyledButton {
                objectName: "mac-find-button"
                Layout.fillWidth: true
                // The sidebar is narrow: the label keeps its room.
                leftPadding: 12
                rightPadding: 12
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 10
                kind: "outlined"
                text: "Find a book"
                icon.source: "qrc:/assets/icons/search.svg"
                onClicked: root.shell.desktopFind()
            }

            Flickable {
                objectName: "desktop-destinations"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 18
                clip: true
                contentHeight: items.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                Column {
                    id: items
                    width: parent.width

                    Repeater {
                        model: root.destinations
                        delegate: Item {
                            id: entry
                            required property var modelData
                            readonly property bool isDivider: modelData.divider === true
                            width: items.width
                            height: isDivider ? 17 : destinationItem.implicitHeight

                            Rectangle {
                                visible: entry.isDivider
                                anchors.verticalCenter: parent.verticalCenter
                                x: 16
                                width: parent.width - 32
                                height: 1
                                color: root.themeData.divider.color
                            }
                            SidebarItem {
                                id: destinationItem
                                visible: !entry.isDivider
                                width: parent.width
                                height: parent.height
                                objectName: entry.isDivider ? "" : "mac-destination-" + entry.modelData.key
                                label: entry.modelData.label || ""
                                iconSource: entry.isDivider ? "" : "qrc:/assets/icons/" + entry.modelData.icon + "_outlined.svg"
                                selectedIconSource: entry.isDivider ? "" : "qrc:/assets/icons/" + entry.modelData.icon + ".svg"
                                selected: !entry.isDivider && root.shell.destination === entry.modelData.id
                                onClicked: root.shell.selectDestination(entry.modelData.id)
                            }
                        }
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: root.themeData.divider.color
            }

            SyncStatusTile {
                Layout.fillWidth: true
                context: root.context
            }
        }
    }

    Rectangle {
        objectName: "desktop-sidebar-border"
        x: root.sidebarWidth
        width: 1
        height: parent.height
        color: root.themeData.divider.color
    }

    PageLoader {
        objectName: "desktop-page"
        x: root.sidebarWidth + 1
        width: parent.width - x
        height: parent.height
        context: root.context
        page: root.shell.desktopPage
    }
}
