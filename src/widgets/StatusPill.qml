import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// A rounded label; highlighted pills in the primary colour.
Rectangle {
    id: root

    property string label
    property bool highlighted: false

    readonly property var textStyle: AppTheme.current.text.labelMedium
    readonly property color pillColor: ViewText.pillColor(highlighted, AppTheme.current.dark)

    implicitWidth: labelText.implicitWidth + 20
    implicitHeight: labelText.implicitHeight + 8
    radius: height / 2
    color: Qt.alpha(pillColor, 0.10)
    border.width: 1
    border.color: Qt.alpha(pillColor, 0.30)

    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Text {
        id: labelText
        textFormat: Text.PlainText
        objectName: "status-pill-label"
        anchors.centerIn: parent
        text: root.label
        font: root.textStyle.font
        color: root.pillColor
        Accessible.ignored: true
    }
}
