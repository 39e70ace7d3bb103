import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text area for text of several lines (notes, one tag per line). Tab and
// Shift+Tab move on to the next and previous control, as in every other
// field, instead of typing a tab character that no text here wants; Enter
// starts a new line.
TextArea {
    id: area

    wrapMode: TextEdit.Wrap
    inputMethodHints: Qt.ImhMultiLine
    Keys.onTabPressed: event => {
        const next = nextItemInFocusChain(true)
        if (next && next !== area)
            next.forceActiveFocus(Qt.TabFocusReason)
    }
    Keys.onBacktabPressed: event => {
        const previous = nextItemInFocusChain(false)
        if (previous && previous !== area)
            previous.forceActiveFocus(Qt.BacktabFocusReason)
    }
}
