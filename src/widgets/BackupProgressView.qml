import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets

// A running backup's bar, label and cancel button. The bar is determinate
// only when the work knows its byte total (fraction 0..1), else it runs.
ColumnLayout {
    id: root

    // Below 0: no byte total known.
    property real fraction: -1
    property string label: "Preparing backup\u2026"
    signal cancelRequested()

    objectName: "backup-progress-view"
    spacing: 8

    ProgressBar {
        objectName: "backup-progress-bar"
        Layout.fillWidth: true
        indeterminate: root.fraction < 0
        from: 0
        to: 1
        value: Math.max(0, Math.min(1, root.fraction))
    }

    Label {
        objectName: "backup-progress-label"
        Layout.fillWidth: true
        text: root.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: AppTheme.current.text.bodySmall.font
        color: AppTheme.current.scheme.onSurfaceVariant
        // A live region: assistive technology reads each new step.
        Accessible.role: Accessible.StatusBar
        Accessible.name: text
    }

    StyledButton {
        objectName: "backup-cancel"
        kind: "text"
        text: "Cancel backup"
        onClicked: root.cancelRequested()
    }
}
