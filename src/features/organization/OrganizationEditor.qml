import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.organization

// The organization editor over the current screen: the fields, in bulk mode
// with their actions, and the message of a refused save. The model holds
// the texts and operations, validates on save and closes the dialog.
AppDialog {
    id: dialog

    required property OrganizationEditorModel model

    objectName: "organization-editor"
    title: model.title
    width: Math.min(parent ? parent.width - 32 : 440, 440 + leftPadding + rightPadding)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    // The keys start on the first field, after the help toggle.
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            helpToggle.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
    })

    component Supporting: Text {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        Layout.leftMargin: 16
        wrapMode: Text.Wrap
        font: dialog.themeData.text.bodySmall.font
        color: dialog.themeData.scheme.onSurfaceVariant
    }

    // A drop-down of actions under its label.
    component OperationChoice: ColumnLayout {
        id: choice
        property string label
        property var labels: []
        property int current: 0
        signal chosen(int index)
        Layout.fillWidth: true
        spacing: 2
        Text {
            textFormat: Text.PlainText
            text: choice.label
            font: dialog.themeData.text.bodySmall.font
            color: dialog.themeData.scheme.onSurfaceVariant
        }
        ThemedComboBox {
            id: box
            objectName: choice.objectName.length > 0 ? choice.objectName + "-box" : ""
            Layout.fillWidth: true
            model: choice.labels
            currentIndex: choice.current
            Accessible.name: choice.label
            onActivated: index => choice.chosen(index)
        }
    }

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 4

            Text {
                textFormat: Text.PlainText
                objectName: "organization-bulk-hint"
                visible: dialog.model.bulk
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Choose only the fields to change."
                font: dialog.themeData.text.bodyMedium.font
                color: dialog.themeData.scheme.onSurface
            }

            // "Organization help", collapsed until asked for.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                ItemDelegate {
                    id: helpToggle
                    objectName: "organization-help"
                    property bool expanded: false
                    Layout.fillWidth: true
                    text: "Organization help"
                    font: dialog.themeData.text.titleSmall.font
                    leftPadding: 0
                    checkable: false
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    Accessible.description: expanded ? "Expanded" : "Collapsed"
                    // A Tab stop that Enter, Space and the accessible press open.
                    focusPolicy: Qt.StrongFocus
                    Accessible.onPressAction: clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: expanded = !expanded
                    FocusRing {
                        themeData: dialog.themeData
                        shown: helpToggle.visualFocus
                        outset: -2
                        targetRadius: 4
                    }
                    contentItem: RowLayout {
                        spacing: 8
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: helpToggle.text
                            font: helpToggle.font
                            color: dialog.themeData.scheme.onSurface
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: helpToggle.expanded ? "\u25B4" : "\u25BE"
                            font: dialog.themeData.text.titleSmall.font
                            color: dialog.themeData.scheme.onSurfaceVariant
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "organization-help-text"
                    visible: helpToggle.expanded
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    wrapMode: Text.Wrap
                    text: dialog.model.helpText
                    font: dialog.themeData.text.bodySmall.font
                    color: dialog.themeData.scheme.onSurfaceVariant
                }
            }

            OperationChoice {
                objectName: "organization-shelf-action"
                visible: dialog.model.bulk
                label: "Named shelf action"
                labels: dialog.model.fieldOperationLabels
                current: dialog.model.shelfOperation
                onChosen: index => dialog.model.shelfOperation = index
            }
            LabelledField {
                objectName: "organization-shelf"
                visible: dialog.model.shelfFieldShown
                Layout.fillWidth: true
                label: "Named shelf"
                text: dialog.model.shelfText
                onTextEdited: dialog.model.shelfText = text
            }
            Supporting {
                visible: dialog.model.shelfFieldShown
                text: "For example: Fiction, Favorites, or To read"
            }
            Item { Layout.preferredHeight: 16 }

            OperationChoice {
                objectName: "organization-location-action"
                visible: dialog.model.bulk
                label: "Location action"
                labels: dialog.model.fieldOperationLabels
                current: dialog.model.locationOperation
                onChosen: index => dialog.model.locationOperation = index
            }
            LabelledField {
                objectName: "organization-location"
                visible: dialog.model.locationFieldShown
                Layout.fillWidth: true
                label: "Physical location"
                text: dialog.model.locationText
                onTextEdited: dialog.model.locationText = text
            }
            Supporting {
                visible: dialog.model.locationFieldShown
                text: "For example: living room, cabinet, or box"
            }
            Item { Layout.preferredHeight: 16 }

            OperationChoice {
                objectName: "organization-tags-action"
                visible: dialog.model.bulk
                label: "Tags action"
                labels: dialog.model.tagOperationLabels
                current: dialog.model.tagOperation
                onChosen: index => dialog.model.tagOperation = index
            }
            // The label stays above the text: a multi-line field has no
            // room for it inside.
            Text {
                textFormat: Text.PlainText
                visible: dialog.model.tagsFieldShown
                text: "Tags"
                font: dialog.themeData.text.bodySmall.font
                color: tags.activeFocus ? dialog.Material.accentColor : dialog.themeData.scheme.onSurfaceVariant
            }
            MultiLineField {
                id: tags
                objectName: "organization-tags"
                visible: dialog.model.tagsFieldShown
                Layout.fillWidth: true
                readonly property real lineHeight: fontMetrics.lineSpacing
                // Three to four lines show; more scroll with the dialog.
                Layout.preferredHeight: Math.min(Math.max(contentHeight, 3 * lineHeight), 4 * lineHeight)
                                        + topPadding + bottomPadding
                text: dialog.model.tagsText
                onTextChanged: if (dialog.model.tagsText !== text) dialog.model.tagsText = text
                Accessible.name: "Tags"
                Accessible.description: "One tag per line; up to 20 tags"
                FontMetrics { id: fontMetrics; font: tags.font }
            }
            Supporting {
                visible: dialog.model.tagsFieldShown
                text: "One tag per line; up to 20 tags"
            }

            Text {
                textFormat: Text.PlainText
                objectName: "organization-summary"
                visible: dialog.model.bulk
                Layout.fillWidth: true
                Layout.topMargin: 8
                wrapMode: Text.Wrap
                text: dialog.model.summary
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.onSurfaceVariant
            }
            Text {
                textFormat: Text.PlainText
                objectName: "organization-error"
                visible: text.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 8
                wrapMode: Text.Wrap
                text: dialog.model.errorText
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.error
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "organization-cancel"
            text: "Cancel"
            onClicked: dialog.model.cancel()
        }
        StyledButton {
            id: saveButton
            objectName: "organization-save"
            kind: "filled"
            text: "Save organization"
            onClicked: dialog.model.save()
        }
        SaveShortcut { button: saveButton }
    }
}
