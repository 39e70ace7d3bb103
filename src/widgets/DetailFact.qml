import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme

// A label and its value at the two ends of one line; the value wraps under
// the label when both do not fit.
Item {
    id: root

    property string label
    property string value

    readonly property var themeData: AppTheme.current
    readonly property real gap: 12
    readonly property bool oneLine: labelText.implicitWidth + gap + valueText.implicitWidth <= width

    implicitWidth: labelText.implicitWidth + gap + valueText.implicitWidth
    implicitHeight: oneLine ? Math.max(labelText.height, valueText.height)
                            : labelText.height + 2 + valueText.height

    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value

    Text {
        id: labelText
        textFormat: Text.PlainText
        objectName: "detail-fact-label"
        width: Math.min(implicitWidth, root.width)
        y: root.oneLine ? (root.height - height) / 2 : 0
        text: root.label
        wrapMode: Text.Wrap
        font: root.themeData.text.bodySmall.font
        color: root.themeData.text.bodySmall.color
        Accessible.ignored: true
    }

    Text {
        id: valueText
        textFormat: Text.PlainText
        objectName: "detail-fact-value"
        x: root.oneLine ? root.width - width : 0
        y: root.oneLine ? (root.height - height) / 2 : labelText.height + 2
        width: root.oneLine ? implicitWidth : root.width
        text: root.value
        wrapMode: Text.Wrap
        font: root.themeData.text.bodyMedium.font
        color: root.themeData.text.bodyMedium.color
        Accessible.ignored: true
    }
}
