import QtQuick
import QtQuick.Controls.impl
import Veltrane.theme

// The drawn cover of a book without a picture: a night-blue diagonal
// gradient, a thin gold frame and the title (an open-book icon when small).
// It looks the same with both themes.
Item {
    id: root

    property string title

    // Unbounded (no width given): drawn as 120 wide.
    readonly property real w: width > 0 ? width : 120
    readonly property bool small: w < 90
    readonly property real frameMargin: small ? 5 : 0.08 * w
    readonly property real frameWidth: small ? 0.6 : 0.9
    readonly property real innerMargin: small ? 4 : 0.07 * w
    readonly property var accent: AppTheme.current.accent
    readonly property color gold: accent.gold
    readonly property real titleSize: Math.min(20, Math.max(11.5, 0.095 * w))
    // Fractional pixel sizes go through points at the screen's resolution.
    readonly property real logicalDpi: Screen.logicalPixelDensity > 0 ? Screen.logicalPixelDensity * 25.4 : 96

    objectName: "cover-placeholder"
    implicitWidth: 120
    implicitHeight: 120 / 0.66
    Accessible.ignored: true

    Canvas {
        id: canvas
        anchors.fill: parent
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const fill = ctx.createLinearGradient(0, 0, width, height)
            fill.addColorStop(0, root.accent.coverTop)
            fill.addColorStop(1, root.accent.coverBottom)
            ctx.fillStyle = fill
            ctx.fillRect(0, 0, width, height)
            const m = root.frameMargin
            if (width > 2 * m && height > 2 * m) {
                ctx.lineWidth = root.frameWidth
                ctx.strokeStyle = Qt.rgba(root.gold.r, root.gold.g, root.gold.b, 0.45)
                ctx.strokeRect(m, m, width - 2 * m, height - 2 * m)
            }
        }
    }

    IconImage {
        objectName: "cover-placeholder-icon"
        visible: root.small
        anchors.centerIn: parent
        width: 0.32 * root.w
        height: width
        sourceSize: Qt.size(Math.max(1, Math.ceil(width)), Math.max(1, Math.ceil(width)))
        source: visible ? "qrc:/assets/icons/menu_book.svg" : ""
        color: Qt.rgba(root.gold.r, root.gold.g, root.gold.b, 0.8)
    }

    Text {
        textFormat: Text.PlainText
        objectName: "cover-placeholder-title"
        visible: !root.small
        anchors.fill: parent
        anchors.margins: root.frameMargin + root.innerMargin
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        maximumLineCount: 4
        elide: Text.ElideRight
        text: root.title
        color: root.accent.coverTitle
        lineHeightMode: Text.FixedHeight
        lineHeight: 1.1 * root.titleSize
        font.family: AppTheme.displayFamily
        font.weight: 600
        font.pointSize: root.titleSize * 72 / root.logicalDpi
    }
}
