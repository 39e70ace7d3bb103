import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.value

// The money editor's layout; MoneyEditor holds the text, checks it and
// decides when the dialog closes.
AppDialog {
    id: dialog

    required property MoneyEditor model

    objectName: "money-editor"
    title: dialog.model ? dialog.model.title : ""
    width: Math.min(parent ? parent.width - 32 : 400, 420)
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            field.forceActiveFocus(Qt.TabFocusReason)
    })

    header: DialogTitle {
        objectName: "money-editor-title"
        themeData: dialog.themeData
        text: dialog.title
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
                // stays above it, in line with the prefix.
                leftPadding: fieldStyle.horizontalPadding + prefix.implicitWidth
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                Component.onCompleted: labelItem.x = Qt.binding(() => field.fieldStyle.horizontalPadding)
                onTextEdited: if (dialog.model) dialog.model.text = text
                onAccepted: if (dialog.model) dialog.model.save()

                Text {
                    textFormat: Text.PlainText
                    id: prefix
                    x: field.fieldStyle.horizontalPadding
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

    footer: DialogFooter {
        StyledButton {
            objectName: "money-editor-clear"
            visible: dialog.model ? dialog.model.canClear : false
            text: "Clear"
            onClicked: dialog.model.clear()
        }
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "money-editor-cancel"
            text: "Cancel"
            onClicked: dialog.model.cancel()
        }
        StyledButton {
            id: saveButton
            objectName: "money-editor-save"
            kind: "filled"
            text: "Save"
            onClicked: dialog.model.save()
        }
        SaveShortcut { button: saveButton }
    }
}
