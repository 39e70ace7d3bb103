import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.backup

// Backup and restore: the folder card, then the full backup file to share,
// check and restore. Behaviour lives in BackupScreenModel and
// LocalArchiveControlsModel; this lays the sections out in one column.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 760))
    property bool helpOpen: false

    objectName: "backup-screen"
    background: Rectangle { color: page.themeData.page.background }

    BackupScreenModel {
        id: screen
        context: page.context
        shareOrigin: {
            const p = page.mapToItem(null, 0, 0)
            return Qt.rect(p.x, p.y, page.width, page.height)
        }
    }

    header: PageHeader {
        title: "Backup and restore"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    component BodyText: Label {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        font: page.themeData.text.bodyMedium.font
        color: page.themeData.scheme.onSurface
    }

    Flickable {
        id: flick
        objectName: "backup-list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: (flick.width - width) / 2
            y: 8
            width: page.columnWidth

            SettingsSectionHeader { title: "Backups to a folder"; first: true }
            LocalArchiveControls {
                width: parent.width
                context: page.context
            }

            SettingsSectionHeader { title: "Share or restore" }
            SettingsGroup {
                width: parent.width

                SettingsGroupBody {
                    ColumnLayout {
                        spacing: 12
                        BodyText {
                            text: "Create a backup file to share or keep anywhere, or open one to restore it."
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            StyledButton {
                                objectName: "backup-create"
                                kind: "filled"
                                text: "Create full backup"
                                enabled: !screen.busy
                                onClicked: screen.createBackup()
                            }
                            StyledButton {
                                objectName: "backup-choose"
                                kind: "outlined"
                                text: "Choose backup to inspect"
                                enabled: !screen.busy
                                onClicked: screen.chooseBackup()
                            }
                        }
                        BackupProgressView {
                            visible: screen.busy
                            Layout.fillWidth: true
                            fraction: screen.progressFraction
                            label: screen.progressLabel
                            onCancelRequested: screen.cancel()
                        }
                        SettingsNote {
                            objectName: "backup-message"
                            visible: screen.message.length > 0
                            Layout.fillWidth: true
                            text: screen.message
                            tone: SettingsNoteTone.Info
                            selectable: true
                        }
                    }
                }

                SettingsGroupBody {
                    visible: screen.hasInspection
                    ColumnLayout {
                        objectName: "backup-inspection"
                        spacing: 6
                        Label {
                            text: "In this backup"
                            textFormat: Text.PlainText
                            font: AppTheme.eyebrow.font
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                        Label {
                            objectName: "backup-inspection-copies"
                            text: screen.copiesText
                            textFormat: Text.PlainText
                            font: page.themeData.text.headlineSmall.font
                            color: page.themeData.scheme.onSurface
                        }
                        BodyText {
                            objectName: "backup-inspection-contents"
                            text: screen.contentsLine
                            font: page.themeData.text.bodySmall.font
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                        BodyText {
                            Layout.topMargin: 6
                            text: "Restoring opens this backup as a separate recovered library. Your current library is backed up first and stays as it is. Nothing is uploaded."
                        }
                        StyledButton {
                            objectName: "backup-restore"
                            kind: "filled"
                            text: "Restore as recovered library"
                            enabled: !screen.busy
                            onClicked: screen.restore()
                        }
                    }
                }

                SettingsGroupBody {
                    visible: screen.hasRestored
                    StyledButton {
                        objectName: "backup-open-recovered"
                        kind: "filled"
                        text: "Open recovered library"
                        icon.source: "qrc:/assets/icons/library_books_outlined.svg"
                        enabled: !screen.busy
                        onClicked: screen.openRecovered()
                    }
                }

                DetailRow {
                    objectName: "backup-help-toggle"
                    iconSource: "qrc:/assets/icons/help_outlined.svg"
                    title: "What full backups include"
                    tappable: true
                    Accessible.description: page.helpOpen ? "Expanded" : "Collapsed"
                    trailing: IconImage {
                        width: 24
                        height: 24
                        sourceSize: Qt.size(24, 24)
                        source: "qrc:/assets/icons/expand_more.svg"
                        rotation: page.helpOpen ? 180 : 0
                        color: page.themeData.scheme.onSurfaceVariant
                        Accessible.ignored: true
                    }
                    onTapped: page.helpOpen = !page.helpOpen
                }

                SettingsGroupBody {
                    visible: page.helpOpen
                    Label {
                        objectName: "backup-help-text"
                        text: "Full backups keep every copy, your notes, cover photos you added, loan and move history, reminders and changes not yet synced. They never contain your password. Restoring creates a separate recovered library, so your original library is left untouched."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.scheme.onSurface
                    }
                }
            }
        }
    }
}
