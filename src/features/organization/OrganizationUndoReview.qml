import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.organization

// A retained organize operation before its undo: the chooser of operations,
// the page of copies with each changed field's values and status, and the
// preview's counts. Closes with the receipt to undo; shows nothing once its
// library is no longer in use (the model then closes it).
AppDialog {
    id: dialog

    required property OrganizationUndoReviewModel model

    readonly property bool pageShown: model.phase === OrganizationUndoReviewModel.PageShown

    objectName: "organization-undo-review"
    title: model.valid ? "Review organization undo" : ""
    width: Math.min(parent ? parent.width - 32 : 520, 520 + leftPadding + rightPadding)

    component BodyText: Text {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font: dialog.themeData.text.bodyMedium.font
        color: dialog.themeData.scheme.onSurface
    }

    contentItem: Item {
        implicitWidth: 520
        // 50 % of the window's height.
        implicitHeight: dialog.parent ? Math.round(dialog.parent.height * 0.5) : 400

        BusyIndicator {
            objectName: "organization-undo-loading"
            anchors.centerIn: parent
            visible: dialog.model.valid && (dialog.model.phase === OrganizationUndoReviewModel.LoadingHistory
                                            || dialog.model.phase === OrganizationUndoReviewModel.LoadingPage)
            running: visible
        }

        ScrollView {
            id: scroll
            anchors.fill: parent
            visible: dialog.model.valid
            clip: true
            contentWidth: availableWidth

            // Every receipt and page opens at its top.
            property string key: dialog.model.listKey
            onKeyChanged: if (contentItem) contentItem.contentY = 0

            ColumnLayout {
                width: scroll.availableWidth - 12
                spacing: 8

                // A failed load.
                BodyText {
                    objectName: "organization-undo-error"
                    visible: dialog.model.phase === OrganizationUndoReviewModel.Failed
                    text: dialog.model.errorText
                    color: dialog.themeData.scheme.error
                }
                StyledButton {
                    objectName: "organization-undo-retry"
                    visible: dialog.model.phase === OrganizationUndoReviewModel.Failed
                    kind: "outlined"
                    text: "Retry"
                    onClicked: dialog.model.retry()
                }

                BodyText {
                    objectName: "organization-undo-notice"
                    visible: text.length > 0 && dialog.model.phase !== OrganizationUndoReviewModel.Failed
                             && dialog.model.phase !== OrganizationUndoReviewModel.LoadingHistory
                    text: dialog.model.notice
                    color: dialog.themeData.scheme.primary
                }
                BodyText {
                    objectName: "organization-undo-nothing"
                    visible: dialog.model.phase === OrganizationUndoReviewModel.NothingToUndo
                    text: "No organization change is available to undo in this library."
                }

                // The chooser of retained operations.
                ColumnLayout {
                    objectName: "organization-undo-chooser"
                    visible: dialog.model.chooserShown && (dialog.model.phase === OrganizationUndoReviewModel.LoadingPage
                                                          || dialog.pageShown)
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        textFormat: Text.PlainText
                        text: "Choose an operation"
                        font: dialog.themeData.text.titleSmall.font
                        color: dialog.themeData.scheme.onSurface
                    }
                    Repeater {
                        model: dialog.model.choices
                        // An entry per operation; its text wraps on narrow windows.
                        ItemDelegate {
                            id: choice
                            required property var modelData
                            readonly property bool selected: modelData.id === dialog.model.selectedId
                            objectName: "undo-operation-" + modelData.id
                            Layout.fillWidth: true
                            text: modelData.text
                            highlighted: selected
                            leftPadding: 12
                            rightPadding: 12
                            Accessible.name: text
                            onClicked: dialog.model.choose(modelData.id)
                            background: Rectangle {
                                radius: 8
                                color: choice.selected ? Qt.alpha(dialog.themeData.scheme.primary, 0.16)
                                                       : choice.hovered ? Qt.alpha(dialog.themeData.scheme.onSurface, 0.06)
                                                                        : "transparent"
                                border.width: 1
                                border.color: choice.selected ? dialog.themeData.scheme.primary
                                                              : Qt.alpha(dialog.themeData.scheme.onSurface, 0.2)
                            }
                            contentItem: Text {
                                textFormat: Text.PlainText
                                text: choice.text
                                wrapMode: Text.Wrap
                                font: choice.selected ? dialog.themeData.text.labelLarge.font
                                                      : dialog.themeData.text.bodyMedium.font
                                color: dialog.themeData.scheme.onSurface
                            }
                        }
                    }
                }

                // The page.
                ColumnLayout {
                    objectName: "organization-undo-page"
                    visible: dialog.pageShown
                    Layout.fillWidth: true
                    spacing: 8
                    BodyText {
                        objectName: "organization-undo-page-line"
                        Layout.topMargin: 8
                        text: dialog.model.pageLine
                        font: dialog.themeData.text.titleSmall.font
                    }
                    BodyText {
                        objectName: "organization-undo-preview"
                        text: dialog.model.previewText
                    }
                    BodyText {
                        objectName: "organization-undo-restoration"
                        text: dialog.model.restorationText
                    }
                    BodyText {
                        text: "Only matching fields are restored. Later edits and removed copies stay as they are."
                        color: dialog.themeData.scheme.onSurfaceVariant
                    }

                    Repeater {
                        model: dialog.model.copies
                        ColumnLayout {
                            id: copy
                            required property var modelData
                            objectName: "organization-undo-copy-" + modelData.uuid
                            Layout.fillWidth: true
                            Layout.topMargin: 8
                            spacing: 4
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: copy.modelData.title
                                font: dialog.themeData.text.titleMedium.font
                                color: dialog.themeData.scheme.onSurface
                            }
                            TextEdit {
                                Layout.fillWidth: true
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.WrapAnywhere
                                text: copy.modelData.copyText
                                font: dialog.themeData.text.bodySmall.font
                                color: dialog.themeData.scheme.onSurfaceVariant
                                selectionColor: dialog.themeData.scheme.primary
                            }
                            Repeater {
                                model: copy.modelData.fields
                                Text {
                                    textFormat: Text.PlainText
                                    required property string modelData
                                    objectName: "organization-undo-field"
                                    Layout.fillWidth: true
                                    Layout.bottomMargin: 6
                                    wrapMode: Text.Wrap
                                    text: modelData
                                    font: dialog.themeData.text.bodyMedium.font
                                    color: dialog.themeData.scheme.onSurface
                                }
                            }
                        }
                    }

                    Flow {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        spacing: 8
                        StyledButton {
                            objectName: "organization-undo-previous"
                            kind: "outlined"
                            text: "Previous copies"
                            enabled: dialog.model.previousEnabled
                            onClicked: dialog.model.previousPage()
                        }
                        StyledButton {
                            objectName: "organization-undo-next"
                            kind: "outlined"
                            text: "Next copies"
                            enabled: dialog.model.nextEnabled
                            onClicked: dialog.model.nextPage()
                        }
                    }
                }
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "organization-undo-cancel"
            text: "Cancel"
            onClicked: dialog.model.cancel()
        }
        StyledButton {
            objectName: "organization-undo-restore"
            kind: "filled"
            text: "Restore matching fields"
            enabled: dialog.model.restoreEnabled
            onClicked: dialog.model.restore()
        }
    }
}
