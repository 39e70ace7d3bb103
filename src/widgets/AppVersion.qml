import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// "Version 1.0.0 (1)": the platform is asked once, when the line is made,
// and the answer kept while it stays on screen.
Text {
    id: root
    textFormat: Text.PlainText

    readonly property var textStyle: AppTheme.current.text.bodySmall
    readonly property alias status: model.status

    AppVersionModel {
        id: model
    }

    text: model.text
    wrapMode: Text.Wrap
    font: textStyle.font
    color: textStyle.color
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
