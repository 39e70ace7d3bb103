import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.value

// The "Value" card of a library copy: the effective value and why, the
// evidence of an automatic value, the edition format and the two actions.
// BookValuePanelModel holds the state and runs the actions; the edit-value
// action is the book page's (editValueRequested).
StyledCard {
    id: root

    required property ScreenContext context
    property alias uuid: panel.uuid
    property alias hasEstimatedValue: panel.hasEstimatedValue
    readonly property alias panel: panel
    // The desktop's text scale and the window's width decide the buttons' layout.
    property real textScale: AppTheme.textScale
    property real windowWidth: Window.width
    readonly property bool stacked: panel.stackButtons(textScale, windowWidth)

    signal editValueRequested()

    readonly property var themeData: AppTheme.current

    objectName: "book-value-panel"
    implicitWidth: 360
    implicitHeight: layout.implicitHeight + 32

    BookValuePanelModel {
        id: panel
        context: root.context
    }

    ColumnLayout {
        id: layout
        x: 16
        y: 16
        width: root.width - 32
        spacing: 8

        Text {
            textFormat: Text.PlainText
            objectName: "book-value-amount"
            Layout.fillWidth: true
            text: panel.valueText
            wrapMode: Text.Wrap
            font: root.themeData.text.headlineSmall.font
            color: panel.valued ? root.themeData.text.headlineSmall.color : root.themeData.scheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "book-value-explanation"
            Layout.fillWidth: true
            text: panel.explanation
            wrapMode: Text.Wrap
            font: root.themeData.text.bodyMedium.font
            color: root.themeData.text.bodyMedium.color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "book-value-evidence"
            Layout.fillWidth: true
            visible: panel.evidence.length > 0
            text: panel.evidence
            wrapMode: Text.Wrap
            font: root.themeData.text.bodySmall.font
            color: root.themeData.text.bodySmall.color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        StyledButton {
            objectName: "book-value-source"
            visible: panel.sourceUrl.length > 0
            Layout.leftMargin: -leftPadding
            text: "View source"
            icon.source: "qrc:/assets/icons/open_in_new.svg"
            icon.width: 16
            icon.height: 16
            font: root.themeData.text.labelMedium.font
            onClicked: panel.openSource()
        }

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: "Edition format"
            font: root.themeData.text.labelMedium.font
            color: root.themeData.scheme.onSurfaceVariant
            Accessible.ignored: true
        }
        ThemedComboBox {
            id: formatBox
            objectName: "book-value-format"
            Layout.fillWidth: true
            Layout.topMargin: -4
            model: panel.formatLabels
            currentIndex: panel.formatIndex
            enabled: !panel.busy
            Accessible.name: "Edition format"
            onActivated: (index) => panel.chooseFormat(index)
            // The stored format stands until the feed says otherwise.
            Connections {
                target: panel
                function onPresentationChanged() { formatBox.currentIndex = panel.formatIndex }
            }
        }

        GridLayout {
            id: buttons
            objectName: "book-value-buttons"
            Layout.fillWidth: true
            Layout.topMargin: 4
            columns: root.stacked ? 1 : 2
            columnSpacing: 12
            rowSpacing: 8

            StyledButton {
                objectName: "book-value-edit"
                // Equal preferred widths: side by side, each takes half.
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "outlined"
                leftPadding: 12
                rightPadding: 12
                text: panel.editLabel
                icon.source: "qrc:/assets/icons/edit.svg"
                onClicked: root.editValueRequested()
            }
            StyledButton {
                objectName: "book-value-check"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "filled"
                leftPadding: 12
                rightPadding: 12
                text: panel.checkLabel
                enabled: !panel.busy
                icon.source: "qrc:/assets/icons/refresh.svg"
                onClicked: panel.checkPrice()
            }
        }

        Text {
            textFormat: Text.PlainText
            objectName: "book-value-message"
            Layout.fillWidth: true
            visible: panel.message.length > 0
            text: panel.message
            wrapMode: Text.Wrap
            font: root.themeData.text.bodySmall.font
            color: root.themeData.text.bodySmall.color
            // Read out when it changes.
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
}
