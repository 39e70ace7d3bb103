import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme

// A 1-pixel line in the theme's divider colour that starts after `indent`.
Item {
    id: root

    property real indent: 0


    implicitHeight: 1
    height: 1
    Accessible.ignored: true

    Rectangle {
        x: root.indent
        width: Math.max(0, root.width - root.indent)
        height: 1
        color: AppTheme.current.divider.color
    }
}
