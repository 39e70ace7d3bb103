import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme

// Shown while the library opens, or when it could not be opened; always in
// the dark theme. A library that opens quickly shows only the plain page:
// the progress indicator is for a wait the user notices, so it comes once
// the page has waited `indicatorDelay` ms, and every showing of the page
// waits anew.
Page {
    id: page

    property bool failed: false
    property int indicatorDelay: 400

    property bool _waitedLong: false

    objectName: "library-holding-page"
    Material.theme: Material.Dark
    Material.accent: AppTheme.dark.scheme.primary
    Material.background: AppTheme.dark.page.background
    Material.foreground: AppTheme.dark.scheme.onSurface

    // The plain page is the window's own colour, the same dark: a first
    // frame that only clears the window is the cheapest one to show.
    background: Rectangle {
        visible: page.failed || page._waitedLong
        color: AppTheme.dark.page.background

        Behavior on color {
            ColorAnimation { duration: AppTheme.animationDuration }
        }
    }

    onVisibleChanged: if (!visible) _waitedLong = false

    Timer {
        interval: page.indicatorDelay
        running: page.visible && !page.failed && !page._waitedLong
        onTriggered: page._waitedLong = true
    }

    // Neither is made before it shows: a running indicator redraws the
    // window on every frame, which the opening library's first page would
    // wait behind.
    Loader {
        anchors.centerIn: parent
        active: page.visible && !page.failed && page._waitedLong
        sourceComponent: BusyIndicator {
            objectName: "library-loading"
            running: true
        }
    }

    Loader {
        anchors.centerIn: parent
        active: page.failed
        sourceComponent: Label {
            readonly property var textStyle: AppTheme.dark.text.bodyMedium

            objectName: "library-failure"
            textFormat: Text.PlainText
            width: Math.min(implicitWidth, page.availableWidth)
            padding: 24
            wrapMode: Text.Wrap
            text: "Your library could not be opened. The original data has been kept. Restart the app to retry."
            font: textStyle.font
            color: textStyle.color
            lineHeightMode: Text.FixedHeight
            lineHeight: textStyle.lineHeight
        }
    }
}
