import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// One destination of the desktop sidebar: filled icon, primary colour,
// bold label, tinted background and a bar at the left edge when selected.
AbstractButton {
    id: control

    property url iconSource
    property url selectedIconSource
    property string label
    property bool selected: false

    readonly property var themeData: AppTheme.current
    readonly property color tint: selected ? themeData.scheme.primary : themeData.scheme.onSurfaceVariant
    readonly property var labelStyle: themeData.text.labelLarge
    readonly property font labelFont: Qt.font({
        family: labelStyle.family,
        pixelSize: labelStyle.size,
        weight: selected ? 700 : 500,
        letterSpacing: labelStyle.letterSpacing,
        capitalization: Font.MixedCase
    })

    implicitWidth: 200
    implicitHeight: Math.max(48, row.implicitHeight + 16)
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            x: 18
            spacing: 12

            IconImage {
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                sourceSize: Qt.size(20, 20)
                source: control.selected ? control.selectedIconSource : control.iconSource
                color: control.tint
            }
            Text {
                textFormat: Text.PlainText
                objectName: "sidebar-item-label"
                anchors.verticalCenter: parent.verticalCenter
                text: control.label
                font: control.labelFont
                color: control.tint
            }
        }
    }

    background: Rectangle {
        color: control.selected ? Qt.alpha(control.themeData.scheme.primary, 0.13)
                                : Qt.alpha(control.themeData.scheme.primary, control.hovered ? 0.05 : 0)

        Behavior on color {
            ColorAnimation { duration: AppTheme.animationDuration }
        }

        Rectangle {
            objectName: "sidebar-item-bar"
            visible: control.selected
            width: 2
            height: parent.height
            color: control.themeData.scheme.primary
        }
    }

    // The list clips at the sidebar's edges: the ring goes just inside.
    FocusRing {
        shown: control.visualFocus
        outset: -2
    }
}
