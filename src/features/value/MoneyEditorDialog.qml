import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.value

// The money editor's layout; MoneyEditor holds the text, checks it and
// decides when the dialog closes.
Dialog {
    id: dialog

    required property MoneyEditor model

    readonly property var themeData: AppTheme.current

    objectName: "money-editor"
    modal: true
    Material.theme: AppTheme.current.dark ? Material.Dark : Material.Light
    Material.accent: themeData.scheme.primary
    // Popups take their colours from the window: the dialog's own instead.
    Material.foreground: themeData.scheme.onSurface
    Material.background: themeData.dialog.background
    Overlay.modal: Rectangle { color: AppTheme.current.accent.scrim }
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 400, 420)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    focus: true
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            field.forceActiveFocus(Qt.TabFocusReason)
    })

    FocusReturn { target: dialog }
    background: Rectangle {
        radius: dialog.themeData.dialog.radius
        color: dialog.themeData.dialog.background
    }

    header: Text {
        textFormat: Text.PlainText
        objectName: "money-editor-title"
        padding: 24
        bottomPadding: 0
        wrapMode: Text.Wrap
        text: dialog.model ? dialog.model.title : ""
        font: dialog.themeData.dialog.titleStyle.font
        color: dialog.themeData.dialog.titleStyle.color
    }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            textFormat: Text.PlainText
            objectName: "money-editor-description"
            Layout.fillWidth: true
            visible: text.length > 0
            wrapMode: Text.Wrap
            text: dialog.model ? dialog.model.description : ""
            font: dialog.themeData.dialog.contentStyle.font
            color: dialog.themeData.dialog.contentStyle.color
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            LabelledField {
                id: field
                objectName: "money-editor-field"
                Layout.fillWidth: true
                label: dialog.model ? dialog.model.label : ""
                text: dialog.model ? dialog.model.text : ""
                // The prefix sits where the text would start; the label
                // stays above it, at the field's edge.
                leftPadding: prefix.implicitWidth
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                Component.onCompleted: labelItem.x = 0
                onTextEdited: if (dialog.model) dialog.model.text = text
                onAccepted: if (dialog.model) dialog.model.save()

                Text {
                    id: prefix
                    textFormat: Text.PlainText
                    x: 0
                    y: field.topPadding
                    height: field.contentHeight
                    verticalAlignment: Text.AlignVCenter
                    visible: field.labelRaised
                    text: "$ "
                    font: field.font
                    color: field.color
                    Accessible.ignored: true
                }
            }
            Text {
                textFormat: Text.PlainText
                objectName: "money-editor-error"
                Layout.fillWidth: true
                visible: text.length > 0
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
                text: dialog.model ? dialog.model.errorText : ""
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    footer: RowLayout {
        spacing: 8
        StyledButton {
            objectName: "money-editor-clear"
            Layout.leftMargin: 16
            Layout.bottomMargin: 16
            visible: dialog.model ? dialog.model.canClear : false
            text: "Clear"
            onClicked: dialog.model.clear()
        }
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "money-editor-cancel"
            Layout.bottomMargin: 16
            text: "Cancel"
            onClicked: dialog.model.cancel()
        }
        StyledButton {
            objectName: "money-editor-save"
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            kind: "filled"
            text: "Save"
            onClicked: dialog.model.save()
        }
    }
}
