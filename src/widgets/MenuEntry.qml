import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// An entry of a ThemedMenu. Material's menu item ignores the accessible
// press; this one is triggered by it, as by a click.
MenuItem {
    id: entry

    Accessible.onPressAction: if (enabled) clicked()
}
