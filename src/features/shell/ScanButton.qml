import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Veltrane.theme
import Veltrane.widgets

// The scan action of the tabbed layouts: a round icon-only button on the
// rail (`compact`), an extended "Scan" button above the bottom bar. Both
// forms are the same object to page transitions ("scan-fab").
AbstractButton {
    id: control

    // "library" or "wishlist": the list the scan adds to.
    property string listName: "library"
    property bool compact: false

    readonly property var themeData: AppTheme.current
    readonly property color foreground: themeData.scheme.onPrimaryContainer
    readonly property string tooltipText: "Scan a book into your " + listName
    readonly property var labelStyle: themeData.text.labelLarge
    readonly property font labelFont: Qt.font({
        family: labelStyle.family,
        pixelSize: labelStyle.size,
        weight: 700,
        letterSpacing: labelStyle.letterSpacing,
        capitalization: Font.MixedCase
    })

    objectName: "scan-fab"
    implicitWidth: compact ? 56 : row.implicitWidth + 40
    implicitHeight: 56
    Accessible.role: Accessible.Button
    Accessible.name: tooltipText
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    ToolTip.visible: hovered
    ToolTip.delay: 500
    ToolTip.text: tooltipText

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 10

            IconImage {
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                sourceSize: Qt.size(24, 24)
                source: "qrc:/assets/icons/qr_code_scanner.svg"
                color: control.foreground
            }
            Text {
                textFormat: Text.PlainText
                objectName: "scan-fab-label"
                visible: !control.compact
                anchors.verticalCenter: parent.verticalCenter
                text: "Scan"
                font: control.labelFont
                color: control.foreground
            }
        }
    }

    background: Rectangle {
        radius: control.compact ? width / 2 : 16
        color: control.themeData.scheme.primaryContainer
        layer.enabled: true
        layer.effect: ElevationEffect {
            elevation: control.pressed ? 8 : (control.hovered ? 8 : 6)
        }

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.foreground
            opacity: control.pressed ? 0.12 : (control.hovered ? 0.08 : 0)
        }
    }

    FocusRing {
        shown: control.visualFocus
        targetRadius: control.compact ? control.width / 2 : 16
    }
}
