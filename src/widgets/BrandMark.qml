import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme

// The brand picture in a square of `size`, optionally followed by the
// wordmark: the one word "Veltrane" on one line, "rane" in the primary
// colour.
Item {
    id: root

    property real size: 42
    property bool wordmark: false

    // The theme in force; a page that keeps one look whatever the mode
    // (the welcome guide, always dark) hands its own.
    property var themeData: AppTheme.current
    readonly property var wordStyle: themeData.text.titleLarge
    readonly property font wordFont: Qt.font({
        family: "Cormorant Garamond",
        pixelSize: wordStyle.size,
        weight: 600,
        letterSpacing: wordStyle.letterSpacing,
        capitalization: Font.MixedCase
    })

    // The words' natural width; the wordmark column narrows below it only when squeezed.
    readonly property real _wordsWidth: word1.implicitWidth + word2.implicitWidth

    implicitWidth: wordmark ? size + 10 + _wordsWidth : size
    implicitHeight: wordmark ? Math.max(size, words.implicitHeight) : size

    Accessible.role: wordmark ? Accessible.StaticText : Accessible.Graphic
    Accessible.name: "Veltrane"

    Image {
        id: picture
        objectName: "brand-mark-image"
        width: root.size
        height: root.size
        anchors.verticalCenter: parent.verticalCenter
        source: "qrc:/assets/branding/veltrane-mark.png"
        sourceSize: Qt.size(Math.ceil(root.size * 2), Math.ceil(root.size * 2))
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        Accessible.ignored: true
    }

    Row {
        id: words
        visible: root.wordmark
        x: root.size + 10
        anchors.verticalCenter: parent.verticalCenter
        // The wordmark gives way when the row is squeezed.
        width: Math.max(0, Math.min(root._wordsWidth, root.width - x))
        spacing: 0

        Text {
            id: word1
            textFormat: Text.PlainText
            objectName: "brand-mark-word-1"
            width: Math.min(implicitWidth, parent.width)
            text: "Velt"
            font: root.wordFont
            color: root.themeData.scheme.onSurface
            elide: Text.ElideRight
            lineHeightMode: Text.FixedHeight
            lineHeight: root.wordStyle.size * 0.78
        }
        Text {
            id: word2
            textFormat: Text.PlainText
            objectName: "brand-mark-word-2"
            width: Math.max(0, Math.min(implicitWidth, parent.width - word1.width))
            text: "rane"
            font: root.wordFont
            color: root.themeData.scheme.primary
            elide: Text.ElideRight
            lineHeightMode: Text.FixedHeight
            lineHeight: root.wordStyle.size * 0.78
        }
    }
}
