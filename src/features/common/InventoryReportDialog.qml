import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.common

// The inventory report's options. InventoryReportDialog holds the choices
// and closes the dialog.
AppDialog {
    id: dialog

    required property InventoryReportDialog model

    objectName: "inventory-report-dialog"
    title: "Inventory report"
    width: Math.min(parent ? parent.width - 32 : 500, 500)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 12

            component Caption: Text {
                textFormat: Text.PlainText
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.onSurfaceVariant
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Caption { text: "Report preset" }
                ThemedComboBox {
                    id: presetBox
                    objectName: "report-preset"
                    Layout.fillWidth: true
                    model: dialog.model.presetNames
                    currentIndex: dialog.model.presetIndex
                    Accessible.name: "Report preset"
                    onActivated: index => dialog.model.choosePreset(index)
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Caption { text: "Copies to report" }
                ThemedComboBox {
                    id: scopeBox
                    objectName: "report-scope"
                    Layout.fillWidth: true
                    model: dialog.model.scopeLabels
                    currentIndex: dialog.model.scopeIndex
                    // Closed, the field shows the short label; readers hear the long one.
                    Accessible.name: dialog.model.scopeLabels[currentIndex] || ""
                    Accessible.description: "Copies to report"
                    contentItem: Text {
                        objectName: "report-scope-text"
                        textFormat: Text.PlainText
                        // Where the preset box's own text starts.
                        leftPadding: 12
                        rightPadding: scopeBox.indicator ? scopeBox.indicator.width : 0
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        text: dialog.model.scopeShortLabels[scopeBox.currentIndex] || ""
                        font: scopeBox.font
                        color: dialog.themeData.scheme.onSurface
                    }
                    onActivated: index => dialog.model.chooseScope(index)
                }
            }

            // A preset sets the scope: the drop-downs follow the model.
            Connections {
                target: dialog.model
                function onChanged() {
                    presetBox.currentIndex = dialog.model.presetIndex
                    scopeBox.currentIndex = dialog.model.scopeIndex
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                ItemDelegate {
                    id: helpToggle
                    objectName: "report-help"
                    property bool expanded: false
                    Layout.fillWidth: true
                    leftPadding: 0
                    text: "Report help"
                    Accessible.name: text
                    Accessible.description: expanded ? "Expanded" : "Collapsed"
                    Accessible.onPressAction: expanded = !expanded
                    onClicked: expanded = !expanded
                    contentItem: RowLayout {
                        spacing: 8
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: helpToggle.text
                            font: dialog.themeData.text.titleSmall.font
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
                    objectName: "report-help-text"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    visible: helpToggle.expanded
                    wrapMode: Text.Wrap
                    text: "Reports are not recovery backups. Use Backup & restore for recovery. Loans starts with current loans; other presets start with all recorded copies. Selected copies only intersects the scope above. Print keeps every selected field in a compact table and appendix with copy identities. Value totals count only currently owned Library copies. Unknown values stay blank."
                    font: dialog.themeData.text.bodyMedium.font
                    color: dialog.themeData.scheme.onSurfaceVariant
                }
            }

            component OptionSwitch: RowLayout {
                id: option
                property alias checked: toggle.checked
                property string label
                property string subtitle
                signal toggled(bool checked)
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: option.label
                        font: dialog.themeData.text.bodyLarge.font
                        color: dialog.themeData.scheme.onSurface
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        visible: text.length > 0
                        wrapMode: Text.Wrap
                        text: option.subtitle
                        font: dialog.themeData.text.bodySmall.font
                        color: dialog.themeData.scheme.onSurfaceVariant
                    }
                }
                ThemedSwitch {
                    id: toggle
                    objectName: option.objectName + "-switch"
                    Accessible.name: option.label
                    Accessible.description: option.subtitle
                    onToggled: option.toggled(checked)
                }
            }

            OptionSwitch {
                objectName: "report-html"
                label: "Printable HTML"
                subtitle: "Open in a browser, then Print or save as PDF."
                checked: dialog.model.html
                onToggled: checked => dialog.model.html = checked
            }

            OptionSwitch {
                objectName: "report-selected-only"
                visible: dialog.model.offerSelected
                label: "Selected copies only"
                checked: dialog.model.selectedOnly
                onToggled: checked => dialog.model.selectedOnly = checked
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                StyledButton {
                    objectName: "report-all-fields"
                    text: "All fields"
                    onClicked: dialog.model.addAllFields()
                }
                StyledButton {
                    objectName: "report-clear-fields"
                    text: "Clear fields"
                    onClicked: dialog.model.clearFields()
                }
            }

            GridLayout {
                objectName: "report-fields"
                Layout.fillWidth: true
                columns: Math.max(1, Math.floor(scroll.availableWidth / 150))
                columnSpacing: 4
                rowSpacing: 0

                Repeater {
                    model: dialog.model.fieldNames
                    delegate: CheckBox {
                        id: box
                        required property string modelData
                        objectName: "report-field-" + modelData
                        Layout.fillWidth: true
                        padding: 2
                        // Not drawn (the Text below is), but it puts the box before the label.
                        text: modelData
                        checked: dialog.model.chosenFields.indexOf(modelData) >= 0
                        Accessible.name: modelData
                        onToggled: dialog.model.setFieldChosen(modelData, checked)
                        contentItem: Text {
                            textFormat: Text.PlainText
                            leftPadding: box.indicator.width + box.spacing
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                            text: box.modelData
                            font: dialog.themeData.text.bodySmall.font
                            color: dialog.themeData.scheme.onSurface
                        }
                    }
                }
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "report-cancel"
            text: "Cancel"
            onClicked: dialog.model.cancel()
        }
        StyledButton {
            objectName: "report-create"
            kind: "filled"
            text: "Create report"
            enabled: dialog.model.canCreate
            onClicked: dialog.model.create()
        }
    }
}
