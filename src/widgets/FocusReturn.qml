import QtQuick
import QtQuick.Controls

// Gives the keyboard focus back to the item that had it when the popup
// (`target`) opened, once the popup has closed; Qt hands it to the window's
// content instead, so the next Tab would start again from the top. A popup
// reopened from its own close handler (a queued dialog) keeps the first
// item. Focus that came from the keyboard returns as keyboard focus, so the
// item shows its ring again; otherwise it returns without one.
Connections {
    id: keeper

    property Item before: null
    property bool fromKeyboard: false

    function onAboutToShow() {
        if (before !== null)
            return
        const host = target && target.parent ? target.parent.Window : null
        before = host ? host.activeFocusItem : null
        fromKeyboard = before !== null && before.visualFocus === true
    }

    function onClosed() {
        if (target.visible)
            return
        const item = before
        before = null
        if (!item || !item.visible || !item.enabled)
            return
        // Qt may have handed it the focus already, without the reason that
        // decides whether it shows its ring.
        if (item.activeFocus)
            item.focus = false
        item.forceActiveFocus(fromKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
}
