import QtQuick
import QtQuick.Templates as T

// Ctrl+S presses `button` (a form's or dialog's Save) while it is shown
// and enabled. Inside a dialog it works only while that dialog is on top.
Shortcut {
    property T.AbstractButton button: null

    sequence: "Ctrl+S"
    enabled: button !== null && button.visible && button.enabled
    onActivated: button.clicked()
}
