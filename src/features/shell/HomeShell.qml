import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.shell

// The screen of "/": the desktop shell in a wide desktop window, else the
// Library, Wishlist and Insights tabs with a navigation rail (640 and wider)
// or a bottom navigation bar. It opens the welcome guide once, after its
// first frame, while the guide has not been seen.
Item {
    id: root

    required property ScreenContext context
    readonly property HomeShellModel shell: model

    objectName: "home-shell"

    HomeShellModel {
        id: model
        context: root.context
        width: root.width
    }

    FrameWatcher {
        id: firstFrame
        window: root.Window.window
        onFrameSwapped: {
            enabled = false
            model.firstFrameShown()
        }
    }

    // "Scan or add books" from the keyboard, whichever form the shell has.
    Shortcut {
        sequence: "Ctrl+N"
        enabled: root.visible
        onActivated: model.layout === HomeShellModel.Desktop ? model.desktopScan() : model.scan()
    }

    Loader {
        id: form
        objectName: "home-shell-form"
        anchors.fill: parent
        // Nothing is built before the width is known.
        active: root.width > 0
        sourceComponent: model.layout === HomeShellModel.Desktop ? desktopForm
                       : model.layout === HomeShellModel.Rail ? railForm
                       : barForm
    }

    Component {
        id: desktopForm
        MacOSHomeShell {
            shell: model
            context: root.context
        }
    }
    Component {
        id: railForm
        TabbedHomeShell {
            shell: model
            context: root.context
            rail: true
        }
    }
    Component {
        id: barForm
        TabbedHomeShell {
            shell: model
            context: root.context
            rail: false
        }
    }
}
