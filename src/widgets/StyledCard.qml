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

    // Material's elevation shadow is three soft boxes under the card. Drawn
    // straight into the scene they look the same as through its layer
    // effect, which renders every card into two offscreen textures first
    // (the card is opaque, so nothing shows through it either way). These
    // are the boxes of elevation 8, the theme's card elevation.
    Loader {
        anchors.fill: parent
        active: !root.flat && root.cardStyle.elevation > 0
        sourceComponent: Item {
            BoxShadow {
                offsetY: 5
                blurRadius: 5
                spreadRadius: -3
                color: Qt.rgba(0, 0, 0, 0.2)
                source: body
            }
            BoxShadow {
                offsetY: 8
                blurRadius: 10
                spreadRadius: 1
                color: Qt.rgba(0, 0, 0, 0.14)
                source: body
            }
            BoxShadow {
                offsetY: 3
                blurRadius: 14
                spreadRadius: 2
                color: Qt.rgba(0, 0, 0, 0.12)
                source: body
            }
        }
    }

    Rectangle {
        id: body
        anchors.fill: parent
        color: root.cardStyle.color
        radius: root.cardStyle.radius
        border.width: root.cardStyle.borderWidth
        border.color: root.cardStyle.borderColor
    }
}
