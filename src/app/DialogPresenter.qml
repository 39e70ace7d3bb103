import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app

// Shows the UI host's current dialog and reports the chosen action, or ""
// when it is dismissed.
AppDialog {
    id: dialog

    property ViewUiHost host: null

    readonly property var request: host ? host.dialog : ({})
    readonly property bool requested: request.id !== undefined
    property int shownId: 0
    property string chosen: ""

    objectName: "ui-dialog"
    width: Math.min(parent ? parent.width - 48 : 400, 480)
    title: request.title || ""

    function _showRequested() {
        shownId = request.id
        chosen = ""
        open()
    }

    // The keys start on the first action asked for (the one that keeps
    // things as they are, as "Keep editing"), not on the dialog's frame.
    onAboutToShow: Qt.callLater(() => {
        if (visible && actions.count > 0)
            actions.itemAt(actions.count - 1).forceActiveFocus(Qt.TabFocusReason)
    })
    onRequestedChanged: if (requested && !visible) _showRequested()
    // Made for a dialog already asked for.
    Component.onCompleted: if (requested && !visible) _showRequested()
    onClosed: {
        const id = shownId
        shownId = 0
        if (host && id !== 0)
            host.dialogFinished(id, chosen)
        // The next one waiting.
        if (requested && request.id !== id)
            _showRequested()
    }

    contentItem: Text {
        textFormat: Text.PlainText
        objectName: "ui-dialog-message"
        wrapMode: Text.Wrap
        text: dialog.request.message || ""
        font: dialog.themeData.dialog.contentStyle.font
        color: dialog.themeData.dialog.contentStyle.color
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 16
        spacing: 8
        Repeater {
            id: actions
            model: (dialog.request.actions || []).slice().reverse()
            delegate: StyledButton {
                required property var modelData
                objectName: "ui-dialog-action-" + modelData.id
                kind: modelData.filled ? "filled" : "text"
                text: modelData.label
                onClicked: {
                    dialog.chosen = modelData.id
                    dialog.close()
                }
            }
        }
    }
}
