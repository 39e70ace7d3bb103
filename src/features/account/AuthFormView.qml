import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.account

// The sign-in form's layout; AuthForm holds the fields, the mode and the
// busy state, and does the submitting.
ColumnLayout {
    id: root

    required property AuthForm form

    readonly property var themeData: AppTheme.current

    objectName: "account-auth-form"
    spacing: 0

    Rectangle {
        objectName: "account-cloud-icon"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 24
        implicitWidth: 72
        implicitHeight: 72
        radius: 36
        color: Qt.alpha(root.themeData.scheme.primary, 0.12)
        Accessible.ignored: true

        IconImage {
            anchors.centerIn: parent
            width: 36
            height: 36
            sourceSize: Qt.size(36, 36)
            source: "qrc:/assets/icons/cloud_outlined.svg"
            color: root.themeData.scheme.primary
        }
    }

    Text {
        textFormat: Text.PlainText
        objectName: "account-heading"
        Layout.fillWidth: true
        Layout.topMargin: 16
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.form.heading
        font: root.themeData.text.headlineSmall.font
        color: root.themeData.text.headlineSmall.color
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Text {
        textFormat: Text.PlainText
        objectName: "account-intro"
        Layout.fillWidth: true
        Layout.topMargin: 8
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Back up your library and keep it in step across your devices."
        font: root.themeData.text.bodyMedium.font
        color: root.themeData.scheme.onSurfaceVariant
    }

    LabelledField {
        id: emailField
        objectName: "account-email"
        Layout.fillWidth: true
        Layout.topMargin: 24
        label: "Email"
        text: root.form.email
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextEdited: root.form.email = text
        onAccepted: passwordField.forceActiveFocus(Qt.TabFocusReason)
    }

    LabelledField {
        id: passwordField
        objectName: "account-password"
        Layout.fillWidth: true
        Layout.topMargin: 12
        label: "Password"
        text: root.form.password
        password: true
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextEdited: root.form.password = text
        onAccepted: root.form.submit()
    }

    SettingsNote {
        objectName: "account-error"
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: root.form.errorText.length > 0
        tone: SettingsNoteTone.Error
        text: root.form.errorText
    }

    StyledButton {
        objectName: "account-submit"
        Layout.fillWidth: true
        Layout.topMargin: 20
        kind: "filled"
        enabled: !root.form.busy
        text: root.form.busy ? "" : root.form.submitText
        Accessible.name: root.form.submitText
        Accessible.description: root.form.busy ? "Busy" : ""
        onClicked: root.form.submit()

        BusyIndicator {
            objectName: "account-submit-progress"
            anchors.centerIn: parent
            width: 24
            height: 24
            visible: root.form.busy
            running: visible
            Material.accent: root.themeData.scheme.primary
        }
    }

    StyledButton {
        objectName: "account-switch-mode"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 8
        enabled: !root.form.busy
        text: root.form.switchText
        onClicked: root.form.toggleMode()
    }

    StyledButton {
        objectName: "account-forgot-password"
        Layout.alignment: Qt.AlignHCenter
        enabled: !root.form.busy
        text: "Forgot password?"
        onClicked: root.form.openForgotPassword()
    }

    SettingsSectionHeader {
        Layout.fillWidth: true
        Layout.topMargin: 8
        title: "Advanced"
    }

    SettingsGroup {
        Layout.fillWidth: true

        DetailRow {
            objectName: "account-server-row"
            title: "Server address"
            subtitle: root.form.serverSubtitle
            tappable: true
            Accessible.description: root.form.serverExpanded ? "Expanded" : "Collapsed"
            trailing: IconImage {
                width: 24
                height: 24
                sourceSize: Qt.size(24, 24)
                source: "qrc:/assets/icons/expand_more.svg"
                color: root.themeData.scheme.onSurfaceVariant
                rotation: root.form.serverExpanded ? 180 : 0
                Accessible.ignored: true
            }
            onTapped: root.form.serverExpanded = !root.form.serverExpanded
        }

        SettingsGroupBody {
            objectName: "account-server-section"
            visible: root.form.serverExpanded
            topPadding: 4

            ColumnLayout {
                spacing: 8

                LabelledField {
                    objectName: "account-server-url"
                    Layout.fillWidth: true
                    label: "Server URL"
                    text: root.form.serverUrl
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    onTextEdited: root.form.serverUrl = text
                    onAccepted: root.form.saveServer()
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "account-server-error"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    wrapMode: Text.Wrap
                    text: root.form.serverError
                    font: root.themeData.text.bodySmall.font
                    color: root.themeData.scheme.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                StyledButton {
                    id: serverSave
                    objectName: "account-server-save"
                    Layout.alignment: Qt.AlignRight
                    kind: "outlined"
                    text: "Save"
                    onClicked: root.form.saveServer()
                }
                SaveShortcut { button: serverSave }
            }
        }
    }
}
