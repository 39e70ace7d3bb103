import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// A text field with a label that stays visible. The Material field of Qt 6.4
// hides its placeholder as soon as it holds text, so the label is our own:
// it sits where the text goes while the field is empty and unfocused, and
// moves to a small caption at the top once the field has focus or text. The
// label is also the field's accessible name. The field is drawn filled with
// an outline in the theme's input colours, which keep 3:1 against the fill
// and the page (Material's own underline and hint colour do not).
TextField {
    id: field

    property string label
    // A secret (a password): drawn as dots, and its text kept off the
    // accessibility bus, which reads the field as a password field by its
    // label. Set it when the field is made; it does not switch back.
    property bool password: false
    // The theme in force; a page that keeps one look whatever the mode
    // hands its own.
    property var themeData: AppTheme.current
    readonly property var fieldStyle: themeData.inputField

    // The caption is up: there is text (or text being composed), or focus.
    readonly property bool labelRaised: activeFocus || text.length > 0 || preeditText.length > 0
    readonly property alias labelItem: labelText
    readonly property font captionFont: Qt.font({ family: field.font.family, weight: field.font.weight,
                                                  pixelSize: 12 })

    // Room for the raised caption above the text.
    topPadding: 22
    bottomPadding: 10
    leftPadding: fieldStyle.horizontalPadding
    rightPadding: fieldStyle.horizontalPadding
    color: themeData.scheme.onSurface
    // Qt Quick gives a password field no accessible name, only the
    // description it takes from the placeholder: there the label goes, in
    // a colour that draws nothing. A protected field is named by its label.
    placeholderText: echoMode === TextInput.Normal || password ? "" : label
    placeholderTextColor: "transparent"
    echoMode: password ? TextInput.Password : TextInput.Normal
    Accessible.name: label
    Component.onCompleted: if (password) AccessibleItems.protectText(field)
    onPasswordChanged: if (password) AccessibleItems.protectText(field)

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 56
        radius: field.fieldStyle.borderRadius
        color: field.fieldStyle.fill
        border.width: field.activeFocus ? 2 : field.fieldStyle.borderWidth
        border.color: !field.enabled ? Qt.alpha(field.themeData.scheme.onSurface, 0.12)
                    : field.activeFocus ? field.fieldStyle.focusedBorderColor
                    : field.fieldStyle.borderColor
    }

    Text {
        id: labelText
        textFormat: Text.PlainText
        objectName: field.objectName.length > 0 ? field.objectName + "-label" : ""
        x: field.leftPadding
        width: Math.max(0, field.width - field.leftPadding - field.rightPadding)
        y: field.labelRaised ? 4 : field.topPadding + (field.contentHeight - height) / 2
        text: field.label
        elide: Text.ElideRight
        font: field.labelRaised ? field.captionFont : field.font
        color: !field.enabled ? Qt.alpha(field.themeData.scheme.onSurface, 0.38)
             : field.activeFocus ? field.fieldStyle.focusedBorderColor
             : field.fieldStyle.labelStyle.color
        // The field speaks the label itself.
        Accessible.ignored: true
    }
}
