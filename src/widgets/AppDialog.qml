import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme

// A modal dialog in the theme: its background, corner radius and dim, the
// title in the dialog title style, the same padding everywhere, Escape and
// a tap outside to close (unless a dialog says otherwise), and the focus
// given back where it was once it closes. Put the buttons in a DialogFooter.
Dialog {
    id: dialog

    // The theme in force; a page that keeps one look whatever the mode
    // hands its own.
    property var themeData: AppTheme.current
    // What a screen reader calls the dialog: its title unless set.
    property string accessibleName: title

    function _nameForReaders() {
        // Qt Quick's dialog does not pass its title on to the accessible
        // interface of the item that stands for it.
        if (contentItem && contentItem.parent)
            contentItem.parent.Accessible.name = accessibleName
    }

    modal: true
    // The overlay the dialog lives in does not follow the view's theme.
    Material.theme: themeData.dark ? Material.Dark : Material.Light
    Material.accent: themeData.scheme.primary
    Material.foreground: themeData.scheme.onSurface
    Material.background: themeData.dialog.background
    // Material's own dim is light grey in the dark theme too.
    Overlay.modal: Rectangle { color: dialog.themeData.accent.scrim }
    anchors.centerIn: parent
    leftPadding: 24
    rightPadding: 24
    topPadding: 16
    bottomPadding: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Keys go to the dialog while it is open, and back afterwards.
    focus: true

    onAboutToShow: _nameForReaders()
    onAccessibleNameChanged: _nameForReaders()

    FocusReturn { target: dialog }

    background: Rectangle {
        radius: dialog.themeData.dialog.radius
        color: dialog.themeData.dialog.background
    }

    header: DialogTitle {
        themeData: dialog.themeData
        text: dialog.title
    }
}
