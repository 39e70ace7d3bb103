import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.backup

// The card for backups to a chosen folder. Its behaviour lives in
// LocalArchiveControlsModel; this lays it out top to bottom.
SettingsGroup {
    id: root

    required property ScreenContext context
    readonly property LocalArchiveControlsModel model: LocalArchiveControlsModel {
        context: root.context
    }
    readonly property LocalArchiveControlsModel card: model
    readonly property var themeData: AppTheme.current
    property bool detailsOpen: false

    objectName: "local-archive-controls"

    component BodyText: Label {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        font: root.themeData.text.bodyMedium.font
        color: root.themeData.scheme.onSurface
    }

    LocalProtectionTile {
        context: root.context
        embedded: true
    }

    SettingsGroupBody {
        ColumnLayout {
            spacing: 12

            RowLayout {
                visible: root.card.hasFolder
                Layout.fillWidth: true
                spacing: 8
                IconImage {
                    width: 20
                    height: 20
                    sourceSize: Qt.size(20, 20)
                    source: "qrc:/assets/icons/folder_outlined.svg"
                    color: root.themeData.scheme.onSurfaceVariant
                    Accessible.ignored: true
                }
                BodyText {
                    objectName: "backup-folder-label"
                    text: "Folder: " + root.card.folderLabel
                    wrapMode: Text.WrapAnywhere
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 8
                StyledButton {
                    objectName: "backup-save-now"
                    visible: root.card.hasFolder
                    kind: "filled"
                    text: "Save backup now"
                    enabled: !root.card.busy
                    onClicked: root.card.saveNow()
                }
                StyledButton {
                    objectName: "backup-choose-folder"
                    kind: "outlined"
                    text: root.card.hasFolder ? "Choose a different folder" : "Choose a folder and save a backup"
                    enabled: !root.card.busy
                    onClicked: root.card.chooseFolder()
                }
                StyledButton {
                    objectName: "backup-open-folder"
                    visible: root.card.hasFolder
                    kind: "text"
                    text: "Open backup folder"
                    enabled: !root.card.busy
                    onClicked: root.card.openFolder()
                }
            }

            BackupProgressView {
                visible: root.card.busy
                Layout.fillWidth: true
                fraction: root.card.progressFraction
                label: root.card.progressLabel
                onCancelRequested: root.card.cancel()
            }

            SettingsNote {
                objectName: "backup-folder-message"
                visible: root.card.message.length > 0
                Layout.fillWidth: true
                text: root.card.message
                tone: root.card.messageTone
            }

            SettingsNote {
                objectName: "backup-cover-notice"
                visible: root.card.coverNotice.length > 0
                Layout.fillWidth: true
                text: root.card.coverNotice
            }
        }
    }

    DetailRow {
        id: weekly
        objectName: "backup-weekly"
        title: "Weekly backups"
        subtitle: root.card.weeklySubtitle
        trailing: ThemedSwitch {
            objectName: "backup-weekly-switch"
            enabled: !root.card.busy && root.card.hasFolder
            checked: root.card.weeklyOn
            Accessible.name: weekly.title
            Accessible.description: weekly.subtitle
            onToggled: {
                const wanted = checked
                // Back to the stored value until the new one is stored.
                checked = Qt.binding(() => root.card.weeklyOn)
                root.card.setWeekly(wanted)
            }
        }
    }

    DetailRow {
        id: detailsRow
        objectName: "backup-details-toggle"
        title: "Backup details and help"
        tappable: true
        Accessible.description: root.detailsOpen ? "Expanded" : "Collapsed"
        trailing: IconImage {
            width: 24
            height: 24
            sourceSize: Qt.size(24, 24)
            source: "qrc:/assets/icons/expand_more.svg"
            rotation: root.detailsOpen ? 180 : 0
            color: root.themeData.scheme.onSurfaceVariant
            Accessible.ignored: true
        }
        onTapped: root.detailsOpen = !root.detailsOpen
    }

    SettingsGroupBody {
        visible: root.detailsOpen
        ColumnLayout {
            objectName: "backup-details"
            spacing: 4
            BodyText { objectName: "backup-created-line"; text: root.card.createdLine }
            BodyText { objectName: "backup-saved-line"; text: root.card.savedLine }
            BodyText { objectName: "backup-checked-line"; text: root.card.checkedLine }
            BodyText {
                Layout.topMargin: 8
                text: "Save a full backup to a folder you choose. Weekly backups run while the app is open, or as soon as you come back to it. We keep the three newest checked backups for each library. Sharing a file is not the same as saving it, so pick a folder you trust."
                font: root.themeData.text.bodySmall.font
                color: root.themeData.scheme.onSurfaceVariant
            }
        }
    }
}
