import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.shelf

// The selection bar above the shelf's grid in selection mode: what is
// selected (or how far a run has come), the run's progress and its cancel,
// and the actions over the selection. Every rule lives in ShelfScreenModel.
Column {
    id: bar

    required property ShelfScreenModel screen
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
            text: bar.screen.selectionText
            font: bar.themeData.text.titleSmall.font
            color: bar.themeData.scheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "shelf-selection-outside"
            visible: text.length > 0
            text: bar.screen.outsideText
            font: bar.themeData.text.bodyMedium.font
            color: bar.themeData.scheme.onSurfaceVariant
        }
    }

    ProgressBar {
        objectName: "shelf-selection-progress"
        visible: bar.screen.running
        width: parent.width
        from: 0
        to: Math.max(1, bar.screen.totalCount)
        value: bar.screen.doneCount
        Accessible.name: bar.screen.selectionText
    }

    Flow {
        width: parent.width
        spacing: 4
        StyledButton {
            objectName: "shelf-cancel-remaining"
            visible: bar.screen.running
            kind: "outlined"
            text: "Cancel remaining"
            enabled: !bar.screen.cancelRequested
            onClicked: bar.screen.cancelRemaining()
        }
        StyledButton {
            objectName: "shelf-select-visible"
            text: "Select visible"
            enabled: !bar.screen.running
            onClicked: bar.screen.selectVisible()
        }
        StyledButton {
            objectName: "shelf-review-selected"
            text: "Review selected"
            enabled: bar.screen.reviewEnabled
            onClicked: bar.screen.reviewSelected()
        }
        StyledButton {
            objectName: "shelf-report-selected"
            text: "Report selected"
            enabled: bar.screen.reportEnabled
            onClicked: bar.screen.exportReport(bar.shareOrigin())
        }
        StyledButton {
            id: actionsButton
            objectName: "shelf-bulk-actions"
            kind: "filled"
            text: "Actions"
            enabled: bar.screen.actionsEnabled
            onClicked: actionsMenu.open()
            Menu {
                id: actionsMenu
                y: actionsButton.height
                Repeater {
                    model: bar.screen.actionEntries
                    MenuItem {
                        required property var modelData
                        objectName: "shelf-bulk-" + modelData.action
                        text: modelData.label
                        Accessible.onPressAction: clicked()
                        onTriggered: bar.screen.runBulk(modelData.action)
                    }
                }
            }
        }
        StyledButton {
            objectName: "shelf-clear-selection"
            text: "Clear selection"
            enabled: !bar.screen.running
            onClicked: bar.screen.clearSelection()
        }
    }
}
