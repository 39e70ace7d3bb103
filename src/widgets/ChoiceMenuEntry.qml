import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// One choice of a menu that holds exactly one (an order, a mode): marked
// with a radio mark, not a check box, and read as the checked entry.
MenuEntry {
    id: entry

    checkable: true
    // The control hands its checked state to the accessible interface only
    // on a click, not when a binding chooses.
    Accessible.checkable: true
    Accessible.checked: checked

    indicator: RadioIndicator {
        x: entry.mirrored ? entry.width - width - entry.rightPadding : entry.leftPadding
        y: entry.topPadding + (entry.availableHeight - height) / 2
        control: entry
    }
}
