import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Veltrane.theme
import Veltrane.widgets

// A button drawn with the theme's filled, outlined or text button style,
// labels in mixed case (the Material default is all capitals).
Button {
    id: control

    // "filled", "outlined" or "text"
    property string kind: "text"

    // The theme in force; a page that keeps one look whatever the mode
    // (the welcome guide, always dark) hands its own.
    property var themeData: AppTheme.current
    readonly property var buttonStyle: kind === "filled" ? themeData.filledButton
                                     : kind === "outlined" ? themeData.outlinedButton
                                     : themeData.textButton
    // A button drawn in another colour than its style's (a quiet text
    // button in the body text colour) sets its own.
    property color foregroundColor: enabled ? buttonStyle.foreground
                                                     : Qt.alpha(themeData.scheme.onSurface, 0.38)

    font: buttonStyle.textStyle.font
    topInset: 0
    bottomInset: 0
    // Every kind is as tall as the filled one, its label centred, so that
    // buttons side by side share their height and baseline.
    implicitHeight: Math.max(implicitBackgroundHeight,
                             implicitContentHeight + 2 * themeData.filledButton.verticalPadding)
    leftPadding: buttonStyle.horizontalPadding
    rightPadding: buttonStyle.horizontalPadding
    topPadding: buttonStyle.verticalPadding
    bottomPadding: buttonStyle.verticalPadding
    spacing: 8
    icon.width: 18
    icon.height: 18
    icon.color: foregroundColor
    Accessible.name: text
    // Material's button answers Space only, and ignores the accessible press.
    Accessible.onPressAction: if (enabled) clicked()
    // Qt Quick reports a disabled button as enabled.
    Component.onCompleted: AccessibleItems.reportEnabled(control)
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: IconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.foregroundColor
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: control.buttonStyle.radius
        color: control.kind === "filled"
               ? (control.enabled ? control.buttonStyle.background
                                  : Qt.alpha(control.themeData.scheme.onSurface, 0.12))
               : "transparent"
        border.width: control.buttonStyle.borderWidth
        border.color: control.enabled ? control.buttonStyle.borderColor
                                      : Qt.alpha(control.themeData.scheme.onSurface, 0.12)

        Ripple {
            clipRadius: control.buttonStyle.radius
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.Material.rippleColor
        }
    }

    FocusRing {
        themeData: control.themeData
        shown: control.visualFocus
        targetRadius: control.buttonStyle.radius
    }
}
