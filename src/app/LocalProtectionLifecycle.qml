import QtQuick
import Veltrane.screen
import Veltrane.widgets
import Veltrane.app

// Wraps the navigator of the application view once and shows it unchanged.
// While it lives it runs the weekly folder-backup check (its model decides
// when). Part of the application frame, so the frame names no feature.
Item {
    id: root

    property ScreenContext context: null
    property VeltraneAppModel appModel: null
    readonly property LocalProtectionLifecycleModel model: lifecycle

    objectName: "local-protection-lifecycle"

    LocalProtectionLifecycleModel {
        id: lifecycle
        context: root.context
        appModel: root.appModel
        shown: root.visible
    }
}
