import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.account

// The signed-in panel's layout; SignedIn holds the account and sync state
// and runs the actions.
ColumnLayout {
    id: root

    required property SignedIn panel

    readonly property var themeData: AppTheme.current

    objectName: "account-signed-in"
    spacing: 0

    component OpenInNew: IconImage {
        width: 20
        height: 20
        sourceSize: Qt.size(20, 20)
        source: "qrc:/assets/icons/open_in_new.svg"
        color: AppTheme.current.scheme.onSurfaceVariant
        Accessible.ignored: true
    }

    SettingsSectionHeader {
        Layout.fillWidth: true
        title: "Signed in"
        first: true
    }

    SettingsGroup {
        Layout.fillWidth: true

        DetailRow {
            objectName: "account-signed-in-row"
            iconSource: "qrc:/assets/icons/account_circle_outlined.svg"
            title: root.panel.email
            subtitle: "Your library syncs across your devices"
        }

        SettingsGroupBody {
            topPadding: 4

            ColumnLayout {
                spacing: 12

                StyledButton {
                    id: syncButton
                    objectName: "account-sync-now"
                    Layout.fillWidth: true
                    kind: "filled"
                    enabled: !root.panel.syncing
                    text: root.panel.syncButtonText
                    icon.source: root.panel.syncing ? "" : "qrc:/assets/icons/sync.svg"
                    // Room for the progress indicator, so that it and the text stay centred together.
                    leftPadding: buttonStyle.horizontalPadding + (root.panel.syncing ? 28 : 0)
                    onClicked: root.panel.syncNow()

                    TextMetrics {
                        id: syncMetrics
                        font: syncButton.font
                        text: syncButton.text
                    }
                    BusyIndicator {
                        objectName: "account-sync-progress"
                        anchors.verticalCenter: parent.verticalCenter
                        x: syncButton.leftPadding + (syncButton.availableWidth - syncMetrics.advanceWidth) / 2 - width - 8
                        width: 20
                        height: 20
                        padding: 0
                        visible: root.panel.syncing
                        running: visible
                        Material.accent: root.themeData.scheme.onSurface
                    }
                }

                Text {
                    textFormat: Text.PlainText
                    objectName: "account-sync-result"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.panel.resultLine
                    font: root.themeData.text.bodySmall.font
                    color: root.themeData.scheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                SettingsNote {
                    objectName: "account-sync-error"
                    Layout.fillWidth: true
                    visible: root.panel.syncError.length > 0
                    tone: SettingsNoteTone.Error
                    text: root.panel.syncError
                }
            }
        }
    }

    SettingsSectionHeader {
        Layout.fillWidth: true
        title: "Account"
    }

    SettingsGroup {
        Layout.fillWidth: true

        DetailRow {
            objectName: "account-security"
            iconSource: "qrc:/assets/icons/verified_user_outlined.svg"
            title: "Security & email"
            subtitle: "Change your password or verify your email"
            tappable: true
            trailing: OpenInNew {}
            onTapped: root.panel.openAccountPage()
        }
        DetailRow {
            objectName: "account-sign-out"
            iconSource: "qrc:/assets/icons/logout.svg"
            title: "Sign out"
            tappable: true
            onTapped: root.panel.signOut()
        }
        DetailRow {
            objectName: "account-delete"
            iconSource: "qrc:/assets/icons/delete_outlined.svg"
            iconColor: root.themeData.scheme.error
            titleColor: root.themeData.scheme.error
            title: "Delete account…"
            tappable: true
            onTapped: root.panel.deleteAccount()
        }
    }
}
