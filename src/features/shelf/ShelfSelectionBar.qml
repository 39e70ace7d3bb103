import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.shelf

// The selection bar above the shelf's grid in selection mode: what is
// selected (or how far a run has come), the run's progress and its cancel,
// and the actions over the selection. Every rule lives in ShelfBulkRun.
Column {
    id: bar

    required property ShelfBulkRun run
    // The share sheet's place for "Report selected".
    property var shareOrigin: function() { return Qt.rect(0, 0, 1, 1) }
    readonly property var themeData: AppTheme.current

    objectName: "shelf-selection-bar"
    spacing: 6

    Flow {
        width: parent.width
        spacing: 12
        Text {
            textFormat: Text.PlainText
            objectName: "shelf-selection-status"
            text: bar.run.selectionText
            font: bar.themeData.text.titleSmall.font
            color: bar.themeData.scheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "shelf-selection-outside"
            visible: text.length > 0
            text: bar.run.outsideText
            font: bar.themeData.text.bodyMedium.font
            color: bar.themeData.scheme.onSurfaceVariant
        }
    }

    ProgressBar {
        objectName: "shelf-selection-progress"
        visible: bar.run.running
        width: parent.width
        from: 0
        to: Math.max(1, bar.run.totalCount)
        value: bar.run.doneCount
        Accessible.name: bar.run.selectionText
    }

    Flow {
        width: parent.width
        spacing: 4
        StyledButton {
            objectName: "shelf-cancel-remaining"
            visible: bar.run.running
            kind: "outlined"
            text: "Cancel remaining"
            enabled: !bar.run.cancelRequested
            onClicked: bar.run.cancelRemaining()
        }
        StyledButton {
            objectName: "shelf-select-visible"
            text: "Select visible"
            enabled: !bar.run.running
            onClicked: bar.run.selectVisible()
        }
        StyledButton {
            objectName: "shelf-review-selected"
            text: "Review selected"
            enabled: bar.run.reviewEnabled
            onClicked: bar.run.reviewSelected()
        }
        StyledButton {
            objectName: "shelf-report-selected"
            text: "Report selected"
            enabled: bar.run.reportEnabled
            onClicked: bar.run.exportReport(bar.shareOrigin())
        }
        StyledButton {
            id: actionsButton
            objectName: "shelf-bulk-actions"
            kind: "filled"
            text: "Actions"
            enabled: bar.run.actionsEnabled
            onClicked: actionsMenu.open()
            Menu {
                id: actionsMenu
                y: actionsButton.height
                Repeater {
                    model: bar.run.actionEntries
                    MenuItem {
                        required property var modelData
                        objectName: "shelf-bulk-" + modelData.action
                        text: modelData.label
                        Accessible.onPressAction: clicked()
                        onTriggered: bar.run.runBulk(modelData.action)
                    }
                }
            }
        }
        StyledButton {
            objectName: "shelf-clear-selection"
            text: "Clear selection"
            enabled: !bar.run.running
            onClicked: bar.run.clearSelection()
        }
    }
}
