import QtQuick
import QtQuick.Controls.impl
import Veltrane.theme

// A chip in the theme's chip style. A choice chip toggles (a check box for
// assistive technology) or, with `exclusive`, is one of a set (a radio
// button) and shows a check mark while selected; a removable chip is a
// button that takes its filter away, with a cross. Enter, Return, Space, a
// click and the accessible press all activate it.
Rectangle {
    id: chip

    property string label
    property bool selected: false
    property bool removable: false
    property bool exclusive: false
    // A removed chip takes its focus with it (its row is made anew): the
    // focus goes here instead when the keyboard removed it.
    property Item focusAfterRemoval: null
    property var themeData: AppTheme.current
    readonly property var chipStyle: themeData.chip
    readonly property bool showsCheck: exclusive && selected
    readonly property color labelColor: selected ? chipStyle.selectedLabelColor : chipStyle.labelStyle.color

    signal activated()

    function activateFromKeys() {
        const next = removable ? focusAfterRemoval : null
        activated()
        if (next)
            next.forceActiveFocus(Qt.TabFocusReason)
    }

    implicitHeight: 32
    implicitWidth: chipText.implicitWidth + 24 + (removable ? 20 : 0) + (showsCheck ? 24 : 0)
    radius: chipStyle.radius
    color: selected ? chipStyle.selectedColor : chipStyle.background
    border.width: chipStyle.borderWidth
    border.color: chipStyle.borderColor
    activeFocusOnTab: true
    Accessible.role: removable ? Accessible.Button : exclusive ? Accessible.RadioButton : Accessible.CheckBox
    Accessible.name: removable ? "Remove " + label : label
    Accessible.checkable: !removable
    Accessible.checked: selected
    Accessible.focusable: true
    Accessible.onPressAction: activated()
    Accessible.onToggleAction: activated()
    Keys.onReturnPressed: activateFromKeys()
    Keys.onEnterPressed: activateFromKeys()
    Keys.onSpacePressed: activateFromKeys()

    FocusRing {
        themeData: chip.themeData
        shown: chip.activeFocus
        targetRadius: chip.radius
    }
    IconImage {
        visible: chip.showsCheck
        anchors.verticalCenter: parent.verticalCenter
        x: 10
        width: 18
        height: 18
        sourceSize: Qt.size(18, 18)
        source: "qrc:/assets/icons/check.svg"
        color: chip.labelColor
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: chipText
        anchors.verticalCenter: parent.verticalCenter
        x: chip.showsCheck ? 34 : 12
        text: chip.label
        font: chip.chipStyle.labelStyle.font
        color: chip.labelColor
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        visible: chip.removable
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        anchors.rightMargin: 10
        text: "\u00d7"
        font: chip.chipStyle.labelStyle.font
        color: chip.labelColor
        Accessible.ignored: true
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.activated()
    }
}
