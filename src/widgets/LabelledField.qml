import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text field with a label that stays visible. The Material field of Qt 6.4
// hides its placeholder as soon as it holds text, so the label is our own:
// it sits where the text goes while the field is empty and unfocused, and
// moves to a small caption at the top once the field has focus or text. The
// label is also the field's accessible name.
TextField {
    id: field

    property string label

    // The caption is up: there is text (or text being composed), or focus.
    readonly property bool labelRaised: activeFocus || text.length > 0 || preeditText.length > 0
    readonly property alias labelItem: labelText
    readonly property font captionFont: Qt.font({ family: field.font.family, weight: field.font.weight,
                                                  pixelSize: 12 })

    // Room for the raised caption above the text.
    topPadding: 22
    bottomPadding: 10
    placeholderText: ""
    Accessible.name: label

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
        color: field.activeFocus ? field.Material.accentColor : field.Material.hintTextColor
        // The field speaks the label itself.
        Accessible.ignored: true
    }
}
