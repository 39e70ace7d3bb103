import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// Detail rows in one card, hairlines indented 16 at both ends between neighbours.
CardRowStack {
    id: root

    divider: Component {
        Item {
            objectName: "detail-group-divider"
            implicitHeight: 1
            height: 1
            Accessible.ignored: true

            Rectangle {
                x: 16
                width: Math.max(0, parent.width - 32)
                height: 1
                color: ViewText.detailHairline(AppTheme.current.dark)
            }
        }
    }
}
