import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.movements

// The "Track this copy" dialog's layout. MovementEditor holds the inputs,
// the flags and the texts, keeps the drafts, saves and decides when the
// dialog closes; a tap outside never closes it, and Escape asks the model
// to close, which confirms first when there is unsaved input.
AppDialog {
    id: dialog

    required property MovementEditor model

    readonly property bool busy: model.saving || model.closing

    objectName: "movement-editor"
    title: "Track this copy"
    width: Math.min(parent ? parent.width - 24 : 480, 480)
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    closePolicy: Popup.NoAutoClose
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            person.forceActiveFocus(Qt.TabFocusReason)
    })

    Connections {
        target: dialog.model
        function onReleaseFocus() { focusSink.forceActiveFocus() }
    }
    // Where the focus goes while a close runs.
    Item { id: focusSink; focus: false; Accessible.ignored: true }

    component Notice: Text {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font: dialog.themeData.text.bodyMedium.font
        color: dialog.themeData.scheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    header: DialogTitle {
        objectName: "movement-editor-title"
        themeData: dialog.themeData
        text: dialog.title
    }

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        // Escape (and the platform's back key) closes only through the
        // model, which asks first when there is unsaved input.
        Keys.onEscapePressed: dialog.model.cancel()
        Keys.onBackPressed: dialog.model.cancel()

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 8

            Notice {
                objectName: "movement-closing"
                visible: dialog.model.closing
                text: "Closing editor…"
            }

            ColumnLayout {
                objectName: "movement-draft-offer"
                visible: dialog.model.draftOffered
                Layout.fillWidth: true
                spacing: 0
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "An unfinished movement is available on this device for 24 hours. Restoring does not record it."
                    font: dialog.themeData.text.bodyMedium.font
                    color: dialog.themeData.scheme.onSurfaceVariant
                }
                RowLayout {
                    spacing: 4
                    StyledButton {
                        objectName: "movement-restore-draft"
                        text: "Restore draft"
                        enabled: !dialog.model.closing
                        onClicked: dialog.model.restoreDraft()
                    }
                    StyledButton {
                        objectName: "movement-discard-draft"
                        text: "Discard draft"
                        enabled: !dialog.model.closing
                        onClicked: dialog.model.discardDraft()
                    }
                }
            }

            Notice {
                objectName: "movement-draft-notice"
                visible: text.length > 0
                text: dialog.model.draftNotice
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    text: "Movement"
                    font: dialog.themeData.text.bodySmall.font
                    color: dialog.themeData.scheme.onSurfaceVariant
                }
                ThemedComboBox {
                    objectName: "movement-type"
                    Layout.fillWidth: true
                    model: dialog.model.movementTypeLabels
                    currentIndex: dialog.model.movementTypeIndex
                    enabled: !dialog.busy
                    Accessible.name: "Movement"
                    onActivated: index => dialog.model.movementTypeIndex = index
                }
            }

            LabelledField {
                id: person
                objectName: "movement-person"
                Layout.fillWidth: true
                label: dialog.model.personLabel
                text: dialog.model.destination
                maximumLength: 255
                enabled: !dialog.model.closing
                onTextEdited: dialog.model.destination = text
            }
            Text {
                textFormat: Text.PlainText
                objectName: "movement-person-counter"
                Layout.alignment: Qt.AlignRight
                text: person.length + "/255"
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.onSurfaceVariant
                Accessible.ignored: true
            }

            StyledButton {
                objectName: "movement-date"
                text: dialog.model.eventDateText
                icon.source: "qrc:/assets/icons/calendar_today.svg"
                enabled: !dialog.busy
                onClicked: if (dialog.model.beginDatePick(false)) datePicker.openFor(false)
            }

            RowLayout {
                visible: dialog.model.isLoan
                Layout.fillWidth: true
                spacing: 0
                StyledButton {
                    objectName: "movement-due"
                    text: dialog.model.dueDateText
                    enabled: !dialog.busy
                    onClicked: if (dialog.model.beginDatePick(true)) datePicker.openFor(true)
                }
                IconButton {
                    objectName: "movement-clear-due"
                    visible: dialog.model.hasDueDate
                    enabled: !dialog.busy
                    label: "Clear due date"
                    icon.source: "qrc:/assets/icons/close.svg"
                    onClicked: dialog.model.clearDueDate()
                }
            }

            ColumnLayout {
                visible: dialog.model.dueBeforeEvent
                Layout.fillWidth: true
                spacing: 0
                Text {
                    textFormat: Text.PlainText
                    objectName: "movement-due-warning"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Due date is before the movement date. Choose the same day or a later day."
                    font: dialog.themeData.text.bodySmall.font
                    color: dialog.themeData.scheme.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                StyledButton {
                    objectName: "movement-use-event-date"
                    text: "Use movement date"
                    enabled: !dialog.busy
                    onClicked: dialog.model.useMovementDate()
                }
            }

            LabelledField {
                objectName: "movement-amount"
                Layout.fillWidth: true
                label: "Amount (USD)"
                text: dialog.model.amount
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                enabled: !dialog.model.closing
                onTextEdited: dialog.model.amount = text
            }
            Text {
                textFormat: Text.PlainText
                Layout.topMargin: -4
                text: "Optional"
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.onSurfaceVariant
            }

            // The label stays above the text: a multi-line field has no
            // room for it inside.
            Text {
                textFormat: Text.PlainText
                text: "Notes"
                font: dialog.themeData.text.bodySmall.font
                color: notes.activeFocus ? dialog.Material.accentColor : dialog.themeData.scheme.onSurfaceVariant
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(notes.implicitHeight, notes.lineHeight * 3 + notes.topPadding
                                                 + notes.bottomPadding)
                MultiLineField {
                    id: notes
                    readonly property real lineHeight: fontMetrics.lineSpacing
                    objectName: "movement-notes"
                    text: dialog.model.notes
                    enabled: !dialog.model.closing
                    Accessible.name: "Notes"
                    onTextChanged: if (text !== dialog.model.notes) dialog.model.notes = text
                    FontMetrics { id: fontMetrics; font: notes.font }
                }
            }

            Text {
                textFormat: Text.PlainText
                objectName: "movement-save-error"
                Layout.fillWidth: true
                visible: text.length > 0
                wrapMode: Text.Wrap
                text: dialog.model.saveError
                font: dialog.themeData.text.bodySmall.font
                color: dialog.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    footer: DialogFooter {
        Keys.onEscapePressed: dialog.model.cancel()
        Keys.onBackPressed: dialog.model.cancel()
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "movement-cancel"
            text: "Cancel"
            enabled: !dialog.busy
            onClicked: dialog.model.cancel()
        }
        StyledButton {
            id: saveButton
            objectName: "movement-save"
            kind: "filled"
            text: dialog.model.saveLabel
            enabled: !dialog.busy
            onClicked: dialog.model.save()
        }
        SaveShortcut { button: saveButton }
    }

    DatePickerDialog {
        id: datePicker
        property bool forDue: false
        function openFor(due) {
            forDue = due
            openAt(dialog.model.pickerStart)
        }
        first: dialog.model.pickerFirst
        last: dialog.model.pickerLast
        onPicked: day => dialog.model.chooseDate(datePicker.forDue, day)
    }
}
