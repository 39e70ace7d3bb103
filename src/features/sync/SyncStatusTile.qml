import QtQuick
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.sync

// Where the open library stands with the server, in the settings screen and
// at the foot of the desktop side bar; a tap does the one action that helps.
DetailRow {
    id: root

    required property ScreenContext context
    readonly property alias status: model

    objectName: "sync-status-tile"
    iconSource: "qrc:/assets/icons/" + model.icon + "_outlined.svg"
    iconColor: model.icon === "sync_problem" ? AppTheme.current.scheme.error : "transparent"
    title: model.title
    subtitle: model.subtitle
    tappable: model.tappable
    onTapped: model.tap()

    SyncStatusTileModel {
        id: model
        context: root.context
    }
}
