import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets

// An inline message in a light box of its tone's colour. Assistive
// technology announces it when it appears or changes.
Rectangle {
    id: root

    property string text
    property int tone: SettingsNoteTone.Info
    property bool selectable: false

    readonly property var themeData: AppTheme.current
    readonly property color toneColor: ViewText.noteToneColor(tone, AppTheme.current.dark)
    readonly property color textColor: ViewText.noteTextColor(tone, AppTheme.current.dark)
    readonly property var textStyle: themeData.text.bodyMedium

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 24
    radius: 8
    color: Qt.alpha(toneColor, 0.08)
    border.width: 1
    border.color: Qt.alpha(toneColor, 0.24)

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        NoteToneIcon {
            objectName: "settings-note-icon"
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            tone: root.tone
            color: root.toneColor
        }

        Text {
            textFormat: Text.PlainText
            objectName: "settings-note-text"
            visible: !root.selectable
            Layout.fillWidth: true
            text: root.text
            wrapMode: Text.Wrap
            font: root.textStyle.font
            color: root.textColor
            Accessible.ignored: true
        }

        TextEdit {
            objectName: "settings-note-selectable-text"
            visible: root.selectable
            Layout.fillWidth: true
            text: root.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font: root.textStyle.font
            color: root.textColor
            selectionColor: Qt.alpha(root.themeData.scheme.primary, 0.4)
            selectedTextColor: root.themeData.scheme.onSurface
            Accessible.ignored: true
        }
    }
}
