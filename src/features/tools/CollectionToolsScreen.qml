import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.tools

// The tools that work on the whole collection, in three groups, with the
// report's banner on top. The entries, their state and every action live in
// CollectionToolsScreenModel; this file lays them out.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 40, 760))

    objectName: "collection-tools-screen"
    background: Rectangle { color: page.themeData.page.background }

    CollectionToolsScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        eyebrow: "FOR THE WHOLE COLLECTION"
        title: "Collection tools"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    // One entry: icon, title, subtitle and a chevron; without an action (or
    // while its action runs) it is disabled.
    component ToolTile: DetailRow {
        id: tile
        required property var modelData
        readonly property bool actionable: modelData.enabled

        objectName: "collection-tool-" + modelData.key
        width: parent ? parent.width : 0
        iconSource: modelData.icon
        title: modelData.title
        subtitle: modelData.subtitle
        tappable: actionable
        enabled: actionable
        opacity: actionable ? 1 : 0.38
        trailing: IconImage {
            width: 24
            height: 24
            sourceSize: Qt.size(24, 24)
            source: "qrc:/assets/icons/chevron_right.svg"
            color: page.themeData.scheme.onSurfaceVariant
            Accessible.ignored: true
        }
        onTapped: {
            const rect = page.mapToItem(null, 0, 0, page.width, page.height)
            const win = page.Window.window
            screen.activate(modelData.key, rect, win ? Qt.size(win.width, win.height) : Qt.size(0, 0))
        }
    }

    component ToolGroup: SettingsGroup {
        id: group
        property var tools: []
        width: parent ? parent.width : 0
        Column {
            width: parent ? parent.width : 0
            Repeater {
                // By count: an entry that changes (busy while its action
                // runs) updates its row instead of every row being made
                // anew, which would drop the keyboard focus on it.
                model: group.tools.length
                delegate: Column {
                    id: entry
                    required property int index
                    readonly property var modelData: group.tools[index]
                    width: parent ? parent.width : 0
                    SettingsDivider {
                        visible: entry.index > 0
                        width: parent.width
                        indent: 58
                    }
                    ToolTile {
                        modelData: entry.modelData
                    }
                }
            }
        }
    }

    Flickable {
        id: flick
        objectName: "collection-tools-list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 4 + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: (flick.width - width) / 2
            y: 4
            width: page.columnWidth

            Rectangle {
                objectName: "collection-report-banner"
                visible: screen.reportRunning
                width: parent.width
                height: visible ? bannerRow.implicitHeight + 16 : 0
                radius: 12
                color: page.themeData.scheme.secondaryContainer

                RowLayout {
                    id: bannerRow
                    x: 16
                    width: parent.width - 24
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    Text {
                        textFormat: Text.PlainText
                        objectName: "collection-report-banner-text"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Creating inventory report\u2026"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "Creating inventory report"
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.scheme.onSecondaryContainer
                    }
                    StyledButton {
                        objectName: "collection-cancel-report"
                        kind: "text"
                        text: screen.reportCancelled ? "Cancelling report\u2026" : "Cancel report"
                        enabled: !screen.reportCancelled
                        onClicked: screen.cancelReport()
                    }
                }
            }

            SettingsSectionHeader { title: "Organize"; first: true }
            ToolGroup {
                objectName: "collection-tools-organize"
                tools: screen.organizeTools
            }

            SettingsSectionHeader { title: "Data" }
            ToolGroup {
                objectName: "collection-tools-data"
                tools: screen.dataTools
            }

            SettingsSectionHeader { title: "Updates" }
            ToolGroup {
                objectName: "collection-tools-updates"
                tools: screen.updatesTools
            }
        }
    }
}
