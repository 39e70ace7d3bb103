import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme

// A drop-down list in the theme: closed, it is drawn like a text field
// (fill and outline); open, its list takes the menu colours and border.
ComboBox {
    id: control

    property var themeData: AppTheme.current
    readonly property var fieldStyle: themeData.inputField

    Material.foreground: themeData.scheme.onSurface
    font: themeData.text.bodyLarge.font
    leftPadding: fieldStyle.horizontalPadding
    Accessible.onPressAction: if (enabled) popup.open()
    // The closed box reads as its label and its choice. The text field
    // Material shows the choice in is no field of its own: a screen reader
    // met it as an unnamed, greyed field.
    Accessible.description: displayText
    Component.onCompleted: if (!editable && contentItem) contentItem.Accessible.ignored = true

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 48
        radius: control.fieldStyle.borderRadius
        color: control.fieldStyle.fill
        border.width: control.visualFocus ? 2 : control.fieldStyle.borderWidth
        border.color: !control.enabled ? Qt.alpha(control.themeData.scheme.onSurface, 0.12)
                    : control.visualFocus ? control.fieldStyle.focusedBorderColor
                    : control.fieldStyle.borderColor
    }

    popup.font: themeData.popupMenu.textStyle.font
    popup.background: Rectangle {
        radius: control.themeData.popupMenu.radius
        color: control.themeData.popupMenu.color
        border.width: control.themeData.popupMenu.borderWidth
        border.color: control.themeData.popupMenu.borderColor
    }
}
