import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets

// The app bar of a page: a back button while there is a page to return to,
// then the title in the app bar's title style.
Rectangle {
    id: root

    property string title
    // A caption in the eyebrow style above the title; none when empty.
    property string eyebrow
    property bool showBack: false

    signal back()

    // The page loader this header's page was built by learns its title
    // (the header may sit in an item of the page's header, or in the page).
    Component.onCompleted: {
        let p = parent
        for (let i = 0; p && i < 4; ++i, p = p.parent) {
            if (p.headerTitle !== undefined) {
                p.headerTitle = Qt.binding(() => root.title)
                return
            }
        }
    }

    readonly property var themeData: AppTheme.current
    readonly property var titleStyle: themeData.appBar.titleStyle

    implicitHeight: 64
    color: themeData.appBar.background

    IconButton {
        id: backButton
        objectName: "page-back"
        visible: root.showBack
        anchors.verticalCenter: parent.verticalCenter
        x: 4
        label: "Back"
        icon.source: "qrc:/assets/icons/arrow_back.svg"
        iconColor: root.themeData.appBar.iconColor
        onClicked: root.back()
    }

    Column {
        anchors.verticalCenter: parent.verticalCenter
        x: root.showBack ? backButton.x + backButton.width + 8 : root.themeData.appBar.titleSpacing
        width: parent.width - x - 16

        Text {
            textFormat: Text.PlainText
            objectName: "page-eyebrow"
            visible: root.eyebrow.length > 0
            width: parent.width
            elide: Text.ElideRight
            text: root.eyebrow
            font: root.themeData.eyebrow.font
            color: root.themeData.eyebrow.color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            textFormat: Text.PlainText
            objectName: "page-title"
            width: parent.width
            elide: Text.ElideRight
            text: root.title
            font: root.titleStyle.font
            color: root.titleStyle.color
            Accessible.role: Accessible.Heading
            Accessible.name: text
            // A page without a title (the book page) has no empty heading.
            Accessible.ignored: text.length === 0
        }
    }
}
