import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.tracking

// The loan reminder card: the state of the reminder service for the open
// library (LoanReminderCardModel). Where this platform keeps no scheduled
// notifications it shows only its note.
Rectangle {
    id: card

    required property ScreenContext context
    readonly property var themeData: AppTheme.current
    readonly property alias model: reminders

    objectName: "loan-reminder-card"
    implicitHeight: column.implicitHeight + 24
    radius: themeData.card.radius
    color: themeData.card.color
    border.width: themeData.card.borderWidth
    border.color: themeData.card.borderColor

    LoanReminderCardModel {
        id: reminders
        context: card.context
    }

    Column {
        id: column
        x: 16
        y: 12
        width: parent.width - 32
        spacing: 8

        Text {
            textFormat: Text.PlainText
            objectName: "loan-reminder-note"
            visible: !reminders.supported
            width: parent.width
            wrapMode: Text.Wrap
            text: "Due dates remain visible here. Background loan reminders are available on Android, iPhone, iPad and Mac."
            font: card.themeData.text.bodySmall.font
            color: card.themeData.scheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            visible: reminders.supported
            width: parent.width
            implicitHeight: Math.max(switchTexts.implicitHeight, toggle.implicitHeight)

            Column {
                id: switchTexts
                anchors.left: parent.left
                anchors.right: toggle.left
                anchors.verticalCenter: parent.verticalCenter

                Text {
                    textFormat: Text.PlainText
                    text: "Loan due reminders"
                    font: card.themeData.text.titleSmall.font
                    color: card.themeData.text.titleSmall.color
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    text: "For this library on this device"
                    font: card.themeData.text.bodySmall.font
                    color: card.themeData.scheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            ThemedSwitch {
                id: toggle
                objectName: "loan-reminder-switch"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                checked: reminders.switchOn
                enabled: reminders.switchEnabled
                Accessible.name: "Loan due reminders"
                onToggled: reminders.setEnabled(checked)
            }
        }

        Text {
            textFormat: Text.PlainText
            visible: reminders.supported
            width: parent.width
            wrapMode: Text.Wrap
            text: "A gentle nudge around 9 AM on the due date. Notifications never show book titles or borrower names."
            font: card.themeData.text.bodySmall.font
            color: card.themeData.scheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            textFormat: Text.PlainText
            objectName: "loan-reminder-status"
            visible: reminders.statusLine.length > 0
            width: parent.width
            wrapMode: Text.Wrap
            text: reminders.statusLine
            font: reminders.statusIsError ? card.themeData.text.bodySmall.font : card.themeData.text.bodyMedium.font
            color: reminders.statusIsError ? card.themeData.scheme.error : card.themeData.scheme.onSurface
            Accessible.role: reminders.statusIsError ? Accessible.AlertMessage : Accessible.StaticText
            Accessible.name: text
        }

        StyledButton {
            objectName: "loan-reminder-retry"
            visible: reminders.retryShown
            enabled: !reminders.busy
            kind: "text"
            text: reminders.retryLabel
            onClicked: reminders.retry()
        }
    }
}
