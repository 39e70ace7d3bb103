import QtQuick
import QtQuick.Controls.impl
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app

// Stands in for the open library's backup-status row until the backup
// subsystem builds it: the state of a library without a recorded backup.
// Standalone (embedded false) it carries a chevron and opens the backups.
DetailRow {
    id: root

    required property ScreenContext context
    // True inside the backup folder card: no chevron, no tap.
    property bool embedded: false

    objectName: "local-protection-tile"
    iconSource: "qrc:/assets/icons/verified_user_outlined.svg"
    title: "Time for a backup"
    subtitle: "No checked backup of this library yet"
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
}
