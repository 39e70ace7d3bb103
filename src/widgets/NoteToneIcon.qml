import QtQuick
import Veltrane.widgets

// The outlined sign of a note's tone: "i" for info, a check for success,
// "!" for errors, drawn in the tone colour.
Item {
    id: root

    property int tone: SettingsNoteTone.Info
    property color color: "black"

    implicitWidth: 20
    implicitHeight: 20
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 1.75
        border.color: root.color
    }

    // Info: a dot over a bar. Error: a bar over a dot.
    Rectangle {
        visible: root.tone !== SettingsNoteTone.Success
        width: 2
        height: 2
        radius: 1
        x: (root.width - width) / 2
        y: root.tone === SettingsNoteTone.Info ? root.height * 0.27 : root.height * 0.66
        color: root.color
    }
    Rectangle {
        visible: root.tone !== SettingsNoteTone.Success
        width: 2
        height: root.height * 0.32
        radius: 1
        x: (root.width - width) / 2
        y: root.tone === SettingsNoteTone.Info ? root.height * 0.42 : root.height * 0.24
        color: root.color
    }

    // Success: a check mark of two strokes.
    Item {
        visible: root.tone === SettingsNoteTone.Success
        anchors.fill: parent
        Rectangle {
            width: root.width * 0.22
            height: 2
            radius: 1
            x: root.width * 0.27
            y: root.height * 0.55
            rotation: 45
            color: root.color
        }
        Rectangle {
            width: root.width * 0.40
            height: 2
            radius: 1
            x: root.width * 0.36
            y: root.height * 0.47
            rotation: -50
            color: root.color
        }
    }
}
