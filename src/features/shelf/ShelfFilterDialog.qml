import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.shelf

// The text filters and switches of a shelf, as the screen model lists them.
// The controls edit a draft that the model makes on start() (noting the
// library) and takes back on close, when it decides whether anything applies.
AppDialog {
    id: dialog

    property ShelfScreenModel screen: null
    // The screen model's ShelfFilterDraft while the dialog is open.
    property var draft: null
    property bool applied: false

    readonly property var filters: screen ? screen.dialogFilters : []

    function start() {
        applied = false
        draft = screen.beginFilterDialog()
        showDraft()
        open()
    }

    // Every control shows the draft's value.
    function showDraft() {
        for (let i = 0; i < fields.count; ++i)
            fields.itemAt(i).text = draft[fields.itemAt(i).key]
        for (let j = 0; j < switches.count; ++j)
            switches.itemAt(j).checked = draft[switches.itemAt(j).key]
    }

    objectName: "shelf-filter-dialog"
    title: "Filter shelf"
    width: Math.min(parent ? parent.width - 32 : 420, 420)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    // Keys go to the dialog while it is open, starting in its first field,
    // and back to where they were afterwards.
    function apply() {
        applied = true
        close()
    }

    // Not on opened: that comes after the opening animation, when the user
    // may have moved on already.
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            contentItem.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
    })

    onClosed: {
        const finished = draft
        draft = null
        if (screen && finished)
            screen.finishFilterDialog(finished, applied)
    }

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        // Enter in a field or on a switch applies, as in any form; the
        // buttons take their own (Space toggles a switch).
        Keys.onReturnPressed: dialog.apply()
        Keys.onEnterPressed: dialog.apply()

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 8

            Repeater {
                id: fields
                model: dialog.filters.filter(f => f.kind === "text")
                LabelledField {
                    required property var modelData
                    readonly property string key: modelData.key
                    objectName: modelData.objectName
                    Layout.fillWidth: true
                    label: modelData.label
                    onTextChanged: if (dialog.draft) dialog.draft[key] = text
                }
            }

            component FilterSwitch: RowLayout {
                id: filterSwitch
                property alias checked: toggle.checked
                property string label
                property string subtitle
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: filterSwitch.label
                        font: dialog.themeData.text.bodyLarge.font
                        color: dialog.themeData.scheme.onSurface
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        visible: text.length > 0
                        wrapMode: Text.Wrap
                        text: filterSwitch.subtitle
                        font: dialog.themeData.text.bodySmall.font
                        color: dialog.themeData.scheme.onSurfaceVariant
                    }
                }
                ThemedSwitch {
                    id: toggle
                    Accessible.name: filterSwitch.label
                    Accessible.description: filterSwitch.subtitle
                }
            }

            Repeater {
                id: switches
                model: dialog.filters.filter(f => f.kind === "switch")
                FilterSwitch {
                    required property var modelData
                    readonly property string key: modelData.key
                    objectName: modelData.objectName
                    label: modelData.label
                    subtitle: modelData.subtitle
                    onCheckedChanged: if (dialog.draft) dialog.draft[key] = checked
                }
            }
        }
    }

    footer: DialogFooter {
        StyledButton {
            objectName: "filter-reset"
            text: "Reset"
            onClicked: {
                dialog.draft.reset()
                dialog.showDraft()
            }
        }
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "filter-cancel"
            text: "Cancel"
            onClicked: { dialog.applied = false; dialog.close() }
        }
        StyledButton {
            objectName: "filter-apply"
            kind: "filled"
            text: "Apply filters"
            onClicked: dialog.apply()
        }
    }
}
