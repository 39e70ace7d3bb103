import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// A round button that shows only an icon. `label` is what it does: its
// tooltip and its accessible name. Material's tool button answers Space
// only and ignores the accessible press; this one takes Enter too, and the
// press action clicks.
ToolButton {
    id: control

    property string label
    // The theme in force; a page that keeps one look whatever the mode
    // hands its own.
    property var themeData: AppTheme.current
    property color iconColor: themeData.scheme.onSurfaceVariant

    display: AbstractButton.IconOnly
    icon.color: enabled ? iconColor : Qt.alpha(themeData.scheme.onSurface, 0.38)
    Accessible.name: label
    Accessible.onPressAction: if (enabled) clicked()
    // Qt Quick reports a disabled button as enabled.
    Component.onCompleted: AccessibleItems.reportEnabled(control)
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    ToolTip.visible: hovered && label.length > 0
    ToolTip.text: label

    FocusRing {
        themeData: control.themeData
        shown: control.visualFocus
        outset: -4
        targetRadius: control.width / 2
    }
}
