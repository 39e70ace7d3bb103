import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.shelf

// Asks for a page of the shelf; the screen model checks the number and
// drops the answer when the library changed meanwhile.
AppDialog {
    id: dialog

    property ShelfScreenModel screen: null
    property int token: 0
    property int pages: 0
    property var chosen: null

    function start() {
        const values = screen.beginPageJump()
        token = values.token
        pages = values.pages
        chosen = null
        field.label = values.label
        field.text = values.text
        error.text = ""
        open()
    }

    function go() {
        const message = screen.pageJumpError(field.text, pages)
        if (message.length > 0) {
            error.text = message
            return
        }
        chosen = parseInt(field.text.trim(), 10)
        close()
    }

    objectName: "page-jump-dialog"
    title: "Jump to page"
    width: Math.min(parent ? parent.width - 32 : 360, 360)
    // Keys go to the dialog while it is open, starting in its first field,
    // and back to where they were afterwards.
    // Not on opened: that comes after the opening animation, when the user
    // may have moved on already.
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            contentItem.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
    })

    onClosed: {
        if (screen && token !== 0)
            screen.finishPageJump(token, chosen)
        token = 0
    }

    contentItem: ColumnLayout {
        spacing: 4
        LabelledField {
            id: field
            objectName: "page-jump"
            Layout.fillWidth: true
            inputMethodHints: Qt.ImhDigitsOnly
            onAccepted: dialog.go()
            onTextEdited: error.text = ""
        }
        Text {
            id: error
            textFormat: Text.PlainText
            objectName: "page-jump-error"
            Layout.fillWidth: true
            visible: text.length > 0
            wrapMode: Text.Wrap
            font: dialog.themeData.text.bodySmall.font
            color: dialog.themeData.scheme.error
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "page-jump-cancel"
            text: "Cancel"
            onClicked: { dialog.chosen = null; dialog.close() }
        }
        StyledButton {
            objectName: "page-jump-go"
            kind: "filled"
            text: "Go"
            onClicked: dialog.go()
        }
    }
}
