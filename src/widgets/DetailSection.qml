import QtQuick
import QtQuick.Controls.Material
import Veltrane.theme

// An upper-case caption over its child, which takes the full width.
Item {
    id: root

    property string title
    default property Item child

    readonly property var captionStyle: AppTheme.eyebrow

    implicitWidth: Math.max(caption.implicitWidth, child ? child.implicitWidth : 0)
    implicitHeight: caption.height + 8 + (child ? child.implicitHeight : 0)

    Text {
        id: caption
        textFormat: Text.PlainText
        objectName: "detail-section-title"
        width: root.width
        leftPadding: 4
        rightPadding: 4
        text: root.title.toUpperCase()
        wrapMode: Text.Wrap
        font: root.captionStyle.font
        color: root.captionStyle.color
        lineHeightMode: Text.FixedHeight
        lineHeight: root.captionStyle.lineHeight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    onChildChanged: _placeChild()
    Component.onCompleted: _placeChild()

    function _placeChild() {
        if (!child)
            return
        child.parent = root
        child.x = 0
        child.y = Qt.binding(() => caption.height + 8)
        child.width = Qt.binding(() => root.width)
    }
}
