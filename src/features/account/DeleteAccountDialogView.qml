import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.account

// The delete dialog's layout; DeleteAccountDialog holds the password, the
// busy state and the failure text, and decides when the dialog closes.
AppDialog {
    id: dialog

    required property DeleteAccountDialog model

    objectName: "delete-account-dialog"
    title: "Delete account?"
    width: Math.min(parent ? parent.width - 32 : 420, 440)
    // While the server deletes, only the outcome closes it.
    closePolicy: dialog.model.busy ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            field.forceActiveFocus(Qt.TabFocusReason)
    })

    header: DialogTitle {
        objectName: "delete-account-title"
        themeData: dialog.themeData
        text: dialog.title
    }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            textFormat: Text.PlainText
            objectName: "delete-account-text"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "This permanently deletes your account, your synced library and wishlists, and any shared "
                  + "wishlist links — from our servers.\n\nBooks stored on this device are not affected."
            font: dialog.themeData.dialog.contentStyle.font
            color: dialog.themeData.dialog.contentStyle.color
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            LabelledField {
                id: field
                objectName: "delete-account-password"
                Layout.fillWidth: true
                label: "Confirm your password"
                text: dialog.model.password
                password: true
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                onTextEdited: dialog.model.password = text
                onAccepted: dialog.model.submit()
            }
            Text {
                textFormat: Text.PlainText
                objectName: "delete-account-error"
                Layout.fillWidth: true
                visible: text.length > 0
                wrapMode: Text.Wrap
                text: dialog.model.errorText
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "delete-account-cancel"
            enabled: !dialog.model.busy
            text: "Cancel"
            onClicked: dialog.model.cancel()
        }
        StyledButton {
            id: deleteButton
            objectName: "delete-account-confirm"
            kind: "filled"
            enabled: !dialog.model.busy
            text: dialog.model.busy ? "" : "Delete forever"
            Accessible.name: "Delete forever"
            Accessible.description: dialog.model.busy ? "Busy" : ""
            // At its label's width while busy too.
            implicitWidth: deleteMetrics.advanceWidth + leftPadding + rightPadding
            onClicked: dialog.model.submit()

            TextMetrics {
                id: deleteMetrics
                font: deleteButton.font
                text: "Delete forever"
            }
            background: Rectangle {
                implicitHeight: 40
                radius: deleteButton.buttonStyle.radius
                color: deleteButton.enabled ? dialog.themeData.scheme.error
                                            : Qt.alpha(dialog.themeData.scheme.onSurface, 0.12)
            }
            foregroundColor: enabled ? dialog.themeData.scheme.onError
                                     : Qt.alpha(dialog.themeData.scheme.onSurface, 0.38)

            BusyIndicator {
                objectName: "delete-account-progress"
                anchors.centerIn: parent
                width: 24
                height: 24
                padding: 0
                visible: dialog.model.busy
                running: visible
                Material.accent: dialog.themeData.scheme.error
            }
        }
    }
}
