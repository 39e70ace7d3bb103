import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Veltrane.theme

// A switch drawn in the theme's switch colours: Material's own knob and
// tracks (a near-white knob, translucent tracks) fall below 3:1 against the
// light surfaces, and its off track against the dark ones. On, the knob
// takes the colour drawn on the track, with a rim against the surface. The shape,
// motion and ripple stay Material's; a disabled switch keeps Material's
// greyed look.
Switch {
    id: control

    // The theme in force; a page that keeps one look whatever the mode
    // hands its own.
    property var themeData: AppTheme.current
    readonly property var switchColors: themeData.switchStyle

    indicator: Item {
        id: indicator
        implicitWidth: 38
        implicitHeight: 32
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            objectName: "switch-track"
            width: parent.width
            height: 14
            radius: height / 2
            y: parent.height / 2 - height / 2
            color: !control.enabled ? control.Material.switchDisabledTrackColor
                 : control.checked ? control.switchColors.trackOn : control.switchColors.trackOff
        }

        Rectangle {
            id: handle
            objectName: "switch-knob"
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - (width / 2)))
            y: (parent.height - height) / 2
            width: 20
            height: 20
            radius: width / 2
            color: !control.enabled ? control.Material.switchDisabledHandleColor
                 : control.checked ? control.switchColors.knobOn : control.switchColors.knobOff
            border.width: control.enabled && control.checked ? 2 : 0
            border.color: control.switchColors.knobOnRim

            Behavior on x {
                enabled: !control.pressed
                SmoothedAnimation { duration: 300 }
            }
        }

        Ripple {
            x: handle.x + handle.width / 2 - width / 2
            y: handle.y + handle.height / 2 - height / 2
            width: 28
            height: 28
            pressed: control.pressed
            active: enabled && (control.down || control.visualFocus || control.hovered)
            color: control.checked ? control.Material.highlightedRippleColor : control.Material.rippleColor
        }
    }
}
