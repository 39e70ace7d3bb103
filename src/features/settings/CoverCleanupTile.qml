import QtQuick
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.settings

// The clean-up of unused cover files: a tap reviews what would go and asks
// before anything is deleted; a small ring turns while it runs.
DetailRow {
    id: root

    required property ScreenContext context
    readonly property alias cleanup: model

    objectName: "settings-cover-cleanup"
    iconSource: "qrc:/assets/icons/cleaning_services_outlined.svg"
    title: "Clean unused cover files"
    subtitle: model.subtitle
    tappable: !model.busy
    onTapped: model.run()
    Accessible.description: model.busy ? "Working" : ""

    CoverCleanupTileModel {
        id: model
        context: root.context
    }

    trailing: Item {
        objectName: "settings-cover-cleanup-progress"
        visible: model.busy
        implicitWidth: 20
        implicitHeight: 20

        // A ring of stroke 2 with a quarter missing, turning.
        Canvas {
            id: ring
            anchors.fill: parent
            property color colour: AppTheme.current.scheme.primary
            onColourChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.lineWidth = 2
                ctx.strokeStyle = colour
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, width / 2 - 1, 0, Math.PI * 1.5)
                ctx.stroke()
            }
            RotationAnimator on rotation {
                running: model.busy
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
            }
        }
    }
}
