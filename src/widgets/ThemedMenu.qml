import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme

// A pop-up menu in the theme's menu colours, with its 1-pixel border and its
// text style, as wide as its longest entry so that none is cut off.
Menu {
    id: menu

    property var themeData: AppTheme.current
    // What a screen reader calls the menu, as the button that opens it is
    // named: Qt Quick gives the menu's own item no name.
    property string accessibleName

    function _nameForReaders() {
        if (contentItem && contentItem.parent)
            contentItem.parent.Accessible.name = accessibleName
    }
    onAboutToShow: _nameForReaders()
    onAccessibleNameChanged: _nameForReaders()

    Material.theme: themeData.dark ? Material.Dark : Material.Light
    Material.accent: themeData.scheme.primary
    Material.foreground: themeData.popupMenu.textStyle.color
    Material.background: themeData.popupMenu.color
    font: themeData.popupMenu.textStyle.font

    width: {
        let widest = 200
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry && entry.visible)
                widest = Math.max(widest, entry.implicitWidth)
        }
        return widest + leftPadding + rightPadding
    }

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 48
        radius: menu.themeData.popupMenu.radius
        color: menu.themeData.popupMenu.color
        border.width: menu.themeData.popupMenu.borderWidth
        border.color: menu.themeData.popupMenu.borderColor
    }
}
