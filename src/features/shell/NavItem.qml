import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// One destination of the navigation rail or bar: the icon over a pill
// indicator when selected (filled icon then), and the label under it.
AbstractButton {
    id: control

    property url iconSource
    property url selectedIconSource
    property string label
    property bool selected: false
    // The bottom bar's look; the rail's otherwise.
    property bool barStyle: false

    readonly property var themeData: AppTheme.current
    readonly property var navStyle: barStyle ? themeData.navigationBar : themeData.navigationRail
    readonly property var labelStyle: selected ? navStyle.selectedLabelStyle : navStyle.labelStyle
    readonly property color iconColor: selected ? navStyle.selectedIconColor : navStyle.iconColor

    implicitWidth: 80
    implicitHeight: barStyle ? 64 : 60
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        Column {
            anchors.centerIn: parent
            spacing: 4

            Rectangle {
                objectName: "nav-indicator"
                anchors.horizontalCenter: parent.horizontalCenter
                width: control.barStyle ? 64 : 56
                height: 32
                radius: 16
                color: control.selected ? control.navStyle.indicator
                                        : Qt.alpha(control.navStyle.indicator, 0)

                Behavior on color {
                    ColorAnimation { duration: AppTheme.animationDuration }
                }

                FocusRing {
                    shown: control.visualFocus
                    targetRadius: parent.radius
                }

                IconImage {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    sourceSize: Qt.size(24, 24)
                    source: control.selected ? control.selectedIconSource : control.iconSource
                    color: control.iconColor
                }
            }

            Text {
                textFormat: Text.PlainText
                objectName: "nav-label"
                anchors.horizontalCenter: parent.horizontalCenter
                text: control.label
                font: control.labelStyle.font
                color: control.labelStyle.color
            }
        }
    }

    background: Rectangle {
        color: control.hovered ? Qt.alpha(control.themeData.scheme.onSurface, 0.04) : "transparent"
    }
}
