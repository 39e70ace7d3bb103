import QtQuick
import Veltrane.theme

// The title of a dialog: the dialog title style, 24 pixels in from the
// dialog's edges and its top, announced as a heading.
Text {
    textFormat: Text.PlainText
    id: title

    property var themeData: AppTheme.current

    visible: text.length > 0
    leftPadding: 24
    rightPadding: 24
    topPadding: 24
    bottomPadding: 0
    wrapMode: Text.Wrap
    font: themeData.dialog.titleStyle.font
    color: themeData.dialog.titleStyle.color
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
