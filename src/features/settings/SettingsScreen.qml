import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.sync
import Veltrane.features.settings

// The settings of the application and of the open library, in one scrolling
// list. The state lives in SettingsScreenModel and the two stateful rows'
// own models; this file lays them out.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    // Wide windows keep the rows at a readable width.
    readonly property real columnWidth: Math.min(page.width - 40, 760)

    objectName: "settings-screen"
    background: Rectangle { color: page.themeData.page.background }

    SettingsScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        title: "Settings"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    component Chevron: IconImage {
        width: 24
        height: 24
        sourceSize: Qt.size(24, 24)
        source: "qrc:/assets/icons/chevron_right.svg"
        color: AppTheme.current.scheme.onSurfaceVariant
        Accessible.ignored: true
    }
    component OpenInNew: IconImage {
        width: 20
        height: 20
        sourceSize: Qt.size(20, 20)
        source: "qrc:/assets/icons/open_in_new.svg"
        color: AppTheme.current.scheme.onSurfaceVariant
        Accessible.ignored: true
    }
    Flickable {
        id: flick
        objectName: "settings-list"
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

            Text {
                objectName: "settings-notice"
                visible: screen.settingsNotice !== ""
                width: parent.width
                topPadding: 12
                bottomPadding: 4
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                text: screen.settingsNotice
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            SettingsSectionHeader { title: "This library"; first: true }
            SettingsGroup {
                width: parent.width
                SyncStatusTile {
                    context: page.context
                }
                LocalProtectionTile {
                    context: page.context
                }
            }

            SettingsSectionHeader { title: "Libraries" }
            SettingsGroup {
                objectName: "settings-libraries"
                width: parent.width

                Column {
                    Repeater {
                        model: screen.libraries
                        delegate: Column {
                            id: libraryRow
                            required property var modelData
                            required property int index
                            width: parent ? parent.width : 0

                            SettingsDivider {
                                visible: libraryRow.index > 0
                                width: parent.width
                                indent: 58
                            }
                            DetailRow {
                                objectName: "settings-library-" + libraryRow.index
                                width: parent.width
                                iconSource: libraryRow.modelData.icon
                                title: libraryRow.modelData.title
                                subtitle: libraryRow.modelData.subtitle
                                tappable: true
                                Accessible.description: libraryRow.modelData.current ? "Current library" : ""
                                trailing: IconImage {
                                    objectName: "settings-library-check"
                                    visible: libraryRow.modelData.current
                                    width: 24
                                    height: 24
                                    sourceSize: Qt.size(24, 24)
                                    source: "qrc:/assets/icons/check.svg"
                                    color: page.themeData.scheme.primary
                                    Accessible.role: Accessible.Graphic
                                    Accessible.name: "Current library"
                                }
                                onTapped: screen.selectLibrary(libraryRow.index)
                            }
                        }
                    }
                }
                DetailRow {
                    objectName: "settings-review-local-books"
                    visible: screen.reviewRowsShown
                    iconSource: "qrc:/assets/icons/library_add_outlined.svg"
                    title: "Review local books to import"
                    tappable: true
                    trailing: Chevron {}
                    onTapped: screen.openLibraryRecovery()
                }
                DetailRow {
                    objectName: "settings-review-sync-conflicts"
                    visible: screen.reviewRowsShown
                    iconSource: "qrc:/assets/icons/sync_problem_outlined.svg"
                    title: "Review sync conflicts"
                    tappable: true
                    trailing: Chevron {}
                    onTapped: screen.openSyncConflicts()
                }
            }

            SettingsSectionHeader { title: "Appearance" }
            SettingsGroup {
                width: parent.width
                SettingsGroupBody {
                    Flow {
                        objectName: "settings-theme-chips"
                        spacing: 8
                        Repeater {
                            model: [["System", "settings-theme-system"], ["Light", "settings-theme-light"],
                                    ["Dark", "settings-theme-dark"]]
                            delegate: Chip {
                                required property var modelData
                                required property int index
                                objectName: modelData[1]
                                label: modelData[0]
                                exclusive: true
                                selected: screen.themeMode === index
                                onActivated: screen.chooseThemeMode(index)
                            }
                        }
                    }
                }
            }

            SettingsSectionHeader { title: "Account" }
            SettingsGroup {
                width: parent.width
                DetailRow {
                    objectName: "settings-account"
                    iconSource: screen.accountIcon
                    title: screen.accountTitle
                    subtitle: screen.accountSubtitle
                    tappable: true
                    trailing: Chevron {}
                    onTapped: screen.openAccount()
                }
                DetailRow {
                    objectName: "settings-inbox"
                    iconSource: "qrc:/assets/icons/notifications_outlined.svg"
                    title: "Inbox"
                    subtitle: "Price drops and news of series you watch"
                    tappable: true
                    trailing: Chevron {}
                    onTapped: screen.openInbox()
                }
            }

            SettingsSectionHeader { title: "Scanning" }
            ScanPreferences {
                width: parent.width
                context: page.context
            }

            SettingsSectionHeader { title: "Your collection" }
            SettingsGroup {
                width: parent.width
                DetailRow {
                    objectName: "settings-collection-tools"
                    iconSource: "qrc:/assets/icons/handyman_outlined.svg"
                    title: "Collection tools"
                    subtitle: "Series, loans, import, reports and more"
                    tappable: true
                    trailing: Chevron {}
                    onTapped: screen.openTools()
                }
                DetailRow {
                    objectName: "settings-backup"
                    iconSource: "qrc:/assets/icons/archive_outlined.svg"
                    title: "Backup & restore"
                    subtitle: "Save a complete copy, covers included"
                    tappable: true
                    trailing: Chevron {}
                    onTapped: screen.openBackup()
                }
                CoverCleanupTile {
                    context: page.context
                }
            }

            SettingsSectionHeader { title: "Help & about" }
            SettingsGroup {
                width: parent.width
                DetailRow {
                    objectName: "settings-welcome-guide"
                    iconSource: "qrc:/assets/icons/school_outlined.svg"
                    title: "First-book guide"
                    subtitle: "A quick tour of the basics"
                    tappable: true
                    trailing: Chevron {}
                    onTapped: screen.openWelcome()
                }
                DetailRow {
                    objectName: "settings-help"
                    iconSource: "qrc:/assets/icons/help_outlined.svg"
                    title: "Help & support"
                    tappable: true
                    trailing: OpenInNew {}
                    onTapped: screen.openHelp()
                }
                DetailRow {
                    objectName: "settings-privacy"
                    iconSource: "qrc:/assets/icons/privacy_tip_outlined.svg"
                    title: "Privacy policy"
                    tappable: true
                    trailing: OpenInNew {}
                    onTapped: screen.openPrivacy()
                }
                DetailRow {
                    objectName: "settings-about"
                    iconSource: "qrc:/assets/icons/menu_book_outlined.svg"
                    title: "Veltrane"
                    subtitle: version.text
                    AppVersion {
                        id: version
                        visible: false
                    }
                }
            }
        }
    }
}
