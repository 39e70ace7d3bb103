import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Veltrane.theme

// The theme's card: its colour, 1-pixel border, radius 8 and, in the dark
// theme, its shadow. Children are laid out by the user of the card.
Item {
    id: root

    property bool flat: false
    readonly property var cardStyle: AppTheme.current.card

    Rectangle {
        anchors.fill: parent
        color: root.cardStyle.color
        radius: root.cardStyle.radius
        border.width: root.cardStyle.borderWidth
        border.color: root.cardStyle.borderColor

        // Only the background casts the shadow, so text is not drawn through a layer.
        layer.enabled: !root.flat && root.cardStyle.elevation > 0
        layer.effect: ElevationEffect {
            elevation: root.cardStyle.elevation
        }
    }
}
