import QtQuick
import QtQuick.Controls.impl
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets

// The open library's backup status in one row. Standalone (embedded false)
// it carries a chevron and opens the backup screen; inside the folder card it
// has neither.
DetailRow {
    id: root

    required property ScreenContext context
    // True inside the backup folder card: no chevron, no tap.
    property bool embedded: false
    readonly property LocalProtectionTileModel model: tile

    objectName: "local-protection-tile"
    iconSource: AppTheme.textScale > 1.5 ? ""
        : tile.icon === "verified" ? "qrc:/assets/icons/verified_user_outlined.svg"
        : "qrc:/assets/icons/backup.svg"
    title: tile.title
    subtitle: tile.subtitle
    tappable: !embedded
    trailing: IconImage {
        visible: !root.embedded
        width: 24
        height: 24
        sourceSize: Qt.size(24, 24)
        source: "qrc:/assets/icons/chevron_right.svg"
        color: AppTheme.current.scheme.onSurfaceVariant
        Accessible.ignored: true
    }
    onTapped: root.context.push("/backup")

    LocalProtectionTileModel {
        id: tile
        context: root.context
    }
}
