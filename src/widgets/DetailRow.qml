import QtQuick
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Veltrane.theme

// One row of a detail card: optional icon, title with an optional subtitle,
// and a trailing view. Tappable rows show the ink feedback; others are inert.
Item {
    id: root

    property url iconSource
    // Unset (transparent): the on-surface-variant colour.
    property color iconColor: "transparent"
    property string title
    // Unset (transparent): the list tile's title colour.
    property color titleColor: "transparent"
    property string subtitle
    property Item trailing
    property bool tappable: false

    signal tapped()

    readonly property var themeData: AppTheme.current
    readonly property bool hasSubtitle: subtitle.length > 0

    implicitWidth: layout.implicitWidth + 32
    implicitHeight: Math.max(64, layout.implicitHeight + 24)

    activeFocusOnTab: tappable
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: hasSubtitle ? title + ", " + subtitle : title
    Accessible.onPressAction: if (tappable) root.tapped()
    Keys.onReturnPressed: if (tappable) root.tapped()
    Keys.onSpacePressed: if (tappable) root.tapped()
    Keys.onEnterPressed: if (tappable) root.tapped()

    FocusRing {
        shown: root.tappable && root.activeFocus
        outset: -2
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: root.tappable
        hoverEnabled: root.tappable
        onClicked: root.tapped()
    }

    Ripple {
        anchors.fill: parent
        visible: root.tappable
        clip: visible
        pressed: mouse.pressed
        anchor: root
        active: root.tappable && (mouse.pressed || mouse.containsMouse || root.activeFocus)
        color: root.Material.rippleColor
    }

    RowLayout {
        id: layout
        x: 16
        width: root.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16

        IconImage {
            objectName: "detail-row-icon"
            visible: root.iconSource.toString().length > 0
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            sourceSize: Qt.size(24, 24)
            source: root.iconSource
            color: root.iconColor.a > 0 ? root.iconColor : root.themeData.scheme.onSurfaceVariant
            Accessible.ignored: true
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Text {
                textFormat: Text.PlainText
                objectName: "detail-row-title"
                Layout.fillWidth: true
                text: root.title
                wrapMode: Text.Wrap
                font: root.themeData.listTile.titleStyle.font
                color: root.titleColor.a > 0 ? root.titleColor : root.themeData.listTile.titleStyle.color
                Accessible.ignored: true
            }
            Text {
                textFormat: Text.PlainText
                objectName: "detail-row-subtitle"
                Layout.fillWidth: true
                visible: root.hasSubtitle
                text: root.subtitle
                wrapMode: Text.Wrap
                font: root.themeData.listTile.subtitleStyle.font
                color: root.themeData.listTile.subtitleStyle.color
                Accessible.ignored: true
            }
        }

        Item {
            id: trailingSlot
            visible: root.trailing !== null
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: root.trailing ? root.trailing.implicitWidth : 0
            implicitHeight: root.trailing ? root.trailing.implicitHeight : 0
        }
    }

    onTrailingChanged: _placeTrailing()
    Component.onCompleted: _placeTrailing()

    function _placeTrailing() {
        if (!trailing)
            return
        trailing.parent = trailingSlot
        trailing.anchors.centerIn = trailingSlot
    }
}
