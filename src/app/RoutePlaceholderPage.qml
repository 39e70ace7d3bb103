import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app

// Stands in for a screen that its own subsystem builds later: it names the
// screen and shows the route and the fields the router parsed for it.
Page {
    id: page

    required property ScreenContext context
    property string screen
    // Empty for a page shown inside the home shell.
    property string location
    property var parameters: ({})

    readonly property var themeData: AppTheme.current
    readonly property var argumentNames: Object.keys(parameters || {}).sort()

    function valueText(value) {
        if (value === undefined || value === null)
            return "none"
        return String(value)
    }

    objectName: "route-placeholder"
    background: Rectangle { color: page.themeData.page.background }

    header: PageHeader {
        title: page.screen
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    Column {
        x: 24
        y: 16
        width: page.availableWidth - 48
        spacing: 8

        Text {
            textFormat: Text.PlainText
            text: "ROUTE"
            font: page.themeData.eyebrow.font
            color: page.themeData.eyebrow.color
        }
        Text {
            textFormat: Text.PlainText
            objectName: "route-placeholder-location"
            width: parent.width
            wrapMode: Text.WrapAnywhere
            text: page.location.length > 0 ? page.location : "Shown in the home shell"
            font: page.themeData.text.bodyLarge.font
            color: page.themeData.text.bodyLarge.color
        }
        Item { width: 1; height: 8 }
        Text {
            textFormat: Text.PlainText
            visible: page.argumentNames.length > 0
            text: "PARAMETERS"
            font: page.themeData.eyebrow.font
            color: page.themeData.eyebrow.color
        }
        Repeater {
            model: page.argumentNames
            delegate: Text {
                textFormat: Text.PlainText
                required property string modelData
                objectName: "route-placeholder-argument-" + modelData
                width: parent.width
                wrapMode: Text.WrapAnywhere
                text: modelData + ": " + page.valueText(page.parameters[modelData])
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.onSurfaceVariant
            }
        }
    }
}
