import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.organization

// The selected copies of a shelf, a page at a time, with their organization;
// each copy can be opened or deselected. Shows nothing once its library is
// no longer in use (the model then closes it).
AppDialog {
    id: dialog

    required property SelectedCopiesReviewModel model

    objectName: "selected-copies-review"
    title: model.valid ? model.title : ""
    width: Math.min(parent ? parent.width - 32 : 520, 520 + leftPadding + rightPadding)

    contentItem: Item {
        implicitWidth: 520
        // 55 % of the window's height.
        implicitHeight: dialog.parent ? Math.round(dialog.parent.height * 0.55) : 400

        ColumnLayout {
            objectName: "selected-copies-failed"
            visible: dialog.model.valid && dialog.model.phase === SelectedCopiesReviewModel.Failed
            anchors.centerIn: parent
            width: parent.width
            spacing: 12
            Text {
                textFormat: Text.PlainText
                objectName: "selected-copies-error"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: dialog.model.errorText
                font: dialog.themeData.text.bodyMedium.font
                color: dialog.themeData.scheme.error
            }
            StyledButton {
                objectName: "selected-copies-retry"
                Layout.alignment: Qt.AlignHCenter
                kind: "outlined"
                text: "Retry"
                onClicked: dialog.model.retry()
            }
        }

        BusyIndicator {
            objectName: "selected-copies-loading"
            anchors.centerIn: parent
            visible: dialog.model.valid && dialog.model.phase === SelectedCopiesReviewModel.Loading
            running: visible
        }

        ListView {
            id: list
            objectName: "selected-copies-list"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: pager.top
            anchors.bottomMargin: 8
            visible: dialog.model.valid && dialog.model.phase === SelectedCopiesReviewModel.Shown
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: dialog.model.copies
            ScrollBar.vertical: ScrollBar {}
            // Every page opens at its top.
            property string key: dialog.model.listKey
            onKeyChanged: positionViewAtBeginning()

            header: Text {
                textFormat: Text.PlainText
                objectName: "selected-copies-missing"
                width: ListView.view.width
                visible: dialog.model.someMissing
                height: visible ? implicitHeight + 12 : 0
                wrapMode: Text.Wrap
                text: "Some selected copies were removed or are missing."
                font: dialog.themeData.text.bodyMedium.font
                color: dialog.themeData.scheme.onSurfaceVariant
            }

            delegate: ColumnLayout {
                id: entry
                required property var modelData
                objectName: "selected-copy-" + modelData.id
                width: ListView.view.width - 12
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    objectName: "selected-copy-title"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: entry.modelData.title
                    font: dialog.themeData.text.titleMedium.font
                    color: dialog.themeData.scheme.onSurface
                }
                Text {
                    textFormat: Text.PlainText
                    visible: entry.modelData.authors.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: entry.modelData.authors
                    font: dialog.themeData.text.bodyMedium.font
                    color: dialog.themeData.scheme.onSurfaceVariant
                }
                TextEdit {
                    objectName: "selected-copy-number"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    text: entry.modelData.copyText
                    font: dialog.themeData.text.bodySmall.font
                    color: dialog.themeData.scheme.onSurfaceVariant
                    selectionColor: dialog.themeData.scheme.primary
                }
                Repeater {
                    model: [entry.modelData.shelfText, entry.modelData.locationText, entry.modelData.tagsText]
                    Text {
                        textFormat: Text.PlainText
                        required property string modelData
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: modelData
                        font: dialog.themeData.text.bodyMedium.font
                        color: dialog.themeData.scheme.onSurface
                    }
                }
                RowLayout {
                    spacing: 8
                    StyledButton {
                        objectName: "selected-copy-details"
                        text: "Details"
                        onClicked: dialog.model.openDetails(entry.modelData.id)
                    }
                    StyledButton {
                        objectName: "selected-copy-deselect"
                        text: "Deselect"
                        onClicked: dialog.model.deselect(entry.modelData.id)
                    }
                }
                Item { Layout.preferredHeight: 20 }
            }

        }
        // The pager stays in reach below the list.
        Flow {
            id: pager
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            visible: list.visible
            spacing: 8
            StyledButton {
                objectName: "selected-copies-previous"
                kind: "outlined"
                text: "Previous copies"
                enabled: dialog.model.previousEnabled
                onClicked: dialog.model.previousPage()
            }
            StyledButton {
                objectName: "selected-copies-next"
                kind: "outlined"
                text: "Next copies"
                enabled: dialog.model.nextEnabled
                onClicked: dialog.model.nextPage()
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "selected-copies-close"
            text: "Close"
            onClicked: dialog.model.close()
        }
    }
}
