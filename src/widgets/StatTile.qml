import QtQuick
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme

// One statistic: the value large on top, the icon and label under it. For
// assistive technology the tile is one element, "label: value".
StyledCard {
    id: root

    property url iconSource
    property string value
    property string label

    readonly property var themeData: AppTheme.current

    flat: true
    implicitWidth: Math.max(valueText.implicitWidth, labelRow.implicitWidth) + 32
    implicitHeight: valueText.height + 8 + labelRow.implicitHeight + 32

    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value

    Text {
        id: valueText
        textFormat: Text.PlainText
        objectName: "stat-tile-value"
        x: 16
        y: 16
        width: root.width - 32
        height: root.themeData.text.headlineMedium.size * 1.2
        text: root.value
        maximumLineCount: 1
        // One line, scaled down to fit the cell.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 10
        font: root.themeData.text.headlineMedium.font
        color: root.themeData.text.headlineMedium.color
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }

    Row {
        id: labelRow
        x: 16
        y: valueText.y + valueText.height + 8
        width: root.width - 32
        spacing: 6

        IconImage {
            id: tileIcon
            visible: root.iconSource.toString().length > 0
            width: 16
            height: 16
            sourceSize: Qt.size(16, 16)
            source: root.iconSource
            color: root.themeData.scheme.primary
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
        Text {
            textFormat: Text.PlainText
            objectName: "stat-tile-label"
            width: labelRow.width - (tileIcon.visible ? tileIcon.width + labelRow.spacing : 0)
            text: root.label
            wrapMode: Text.Wrap
            font: root.themeData.text.bodySmall.font
            color: root.themeData.scheme.onSurfaceVariant
            Accessible.ignored: true
        }
    }
}
