import QtQuick
import Veltrane.theme

// The keyboard focus mark of our own controls: a 2-pixel ring in the colour
// of a focused text field's border, so focus reads the same on buttons,
// chips, cards and fields. It fills its parent, grown by `outset` on every
// side; a control inside a clipping parent (a full-width row in a scrolling
// list) uses a negative outset and draws it just inside its edge.
// Controls bind `shown` to their `visualFocus` (focus from Tab or a shortcut,
// never from a mouse press) or, for plain items that a press never focuses,
// to `activeFocus`.
Rectangle {
    id: ring

    property bool shown: false
    property real outset: 3
    // The corner radius of what the ring goes round.
    property real targetRadius: 0

    // The theme in force; a page that keeps one look whatever the mode
    // (the welcome guide, always dark) hands its own.
    property var themeData: AppTheme.current

    objectName: "focus-ring"
    anchors.fill: parent
    anchors.margins: -outset
    z: 100
    visible: shown
    color: "transparent"
    radius: Math.max(0, targetRadius + outset)
    border.width: 2
    border.color: themeData.inputField.focusedBorderColor
    antialiasing: true
}
