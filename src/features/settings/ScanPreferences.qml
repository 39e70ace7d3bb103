import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.settings

// The two scan-cue switches. A switch shows a change only once it is stored.
// A cue this computer cannot give says so in place of its switch.
SettingsGroup {
    id: root

    required property ScreenContext context
    // Not among the rows: the group's children are its rows.
    readonly property ScanPreferencesModel preferences: ScanPreferencesModel {
        context: root.context
    }

    objectName: "scan-preferences"

    component CueRow: DetailRow {
        id: row
        property bool checked
        property bool ready
        property bool available: true
        property string availableSubtitle
        signal toggledTo(bool on)

        subtitle: row.available ? row.availableSubtitle : "Not available on this computer"
        trailing: ThemedSwitch {
            objectName: row.objectName + "-switch"
            visible: row.available
            enabled: row.ready
            checked: row.checked
            Accessible.name: row.title
            Accessible.description: row.subtitle
            Keys.onReturnPressed: toggle()
            Keys.onEnterPressed: toggle()
            onToggled: {
                const wanted = checked
                // Back to the stored value until the new one is stored.
                checked = Qt.binding(() => row.checked)
                row.toggledTo(wanted)
            }
        }
    }

    CueRow {
        objectName: "settings-scan-haptics"
        iconSource: "qrc:/assets/icons/vibration_outlined.svg"
        title: "Scan haptics"
        availableSubtitle: "A gentle buzz when a book is found or saved"
        available: !root.preferences.loaded || root.preferences.hapticsAvailable
        ready: root.preferences.loaded
        checked: root.preferences.haptics
        onToggledTo: on => root.preferences.setHaptics(on)
    }
    CueRow {
        objectName: "settings-scan-sounds"
        iconSource: "qrc:/assets/icons/volume_up_outlined.svg"
        title: "Scan sounds"
        availableSubtitle: "Play a soft sound when a book is found"
        ready: root.preferences.loaded
        checked: root.preferences.sounds
        onToggledTo: on => root.preferences.setSounds(on)
    }
}
