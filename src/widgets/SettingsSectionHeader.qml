import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme

// The upper-case caption over a settings group. The first header of a
// screen sits closer to the top.
Text {
    id: root
    textFormat: Text.PlainText

    property string title
    property bool first: false

    readonly property var captionStyle: AppTheme.eyebrow

    width: parent ? parent.width : implicitWidth
    topPadding: first ? 12 : 24
    bottomPadding: 8
    leftPadding: 4
    rightPadding: 4
    text: title.toUpperCase()
    wrapMode: Text.Wrap
    font: captionStyle.font
    color: captionStyle.color
    lineHeightMode: Text.FixedHeight
    lineHeight: captionStyle.lineHeight

    Accessible.role: Accessible.Heading
    Accessible.name: text
}
