import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme

// Shown while the library opens, or when it could not be opened; always in
// the dark theme.
Page {
    id: page

    property bool failed: false

    objectName: "library-holding-page"
    Material.theme: Material.Dark
    Material.accent: AppTheme.dark.scheme.primary
    Material.background: AppTheme.dark.page.background
    Material.foreground: AppTheme.dark.scheme.onSurface

    background: Rectangle {
        color: AppTheme.dark.page.background

        Behavior on color {
            ColorAnimation { duration: AppTheme.animationDuration }
        }
    }

    BusyIndicator {
        objectName: "library-loading"
        anchors.centerIn: parent
        visible: !page.failed
        running: visible
    }

    Label {
        textFormat: Text.PlainText
        readonly property var textStyle: AppTheme.dark.text.bodyMedium

        objectName: "library-failure"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, page.availableWidth)
        visible: page.failed
        padding: 24
        wrapMode: Text.Wrap
        text: "Your library could not be opened. The original data has been kept. Restart the app to retry."
        font: textStyle.font
        color: textStyle.color
        lineHeightMode: Text.FixedHeight
        lineHeight: textStyle.lineHeight
    }
}
