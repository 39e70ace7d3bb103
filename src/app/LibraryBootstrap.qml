import QtQuick
import Veltrane.screen
import Veltrane.widgets
import Veltrane.app

// The root view: the application view of the open library, rebuilt whenever
// another library opens, or the holding page while there is none to show.
Item {
    id: root

    required property LibraryBootstrapModel bootstrap
    // Handed to every application view.
    property ProviderRegistry registry: null

    // Outlives the views: a message shown as one view goes (the outcome of
    // the action that switched the library) is shown by the next.
    SnackBarHandOver {
        id: handOver
    }

    // One delegate per library id: a new id discards the old view with all
    // its state; the same id keeps it.
    Repeater {
        model: root.bootstrap.libraryId === "" ? [] : [root.bootstrap.libraryId]

        delegate: Item {
            required property string modelData
            property string libraryId: modelData

            objectName: "library-view-host"
            width: root.width
            height: root.height

            VeltraneApp {
                anchors.fill: parent
                libraryId: parent.libraryId
                registry: root.registry
                snackBarHandOver: handOver
            }
        }
    }

    Item {
        anchors.fill: parent
        visible: root.bootstrap.status !== LibraryBootstrapModel.Open

        LibraryHoldingPage {
            anchors.fill: parent
            failed: root.bootstrap.status === LibraryBootstrapModel.Failed
        }
    }
}
