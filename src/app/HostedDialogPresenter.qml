import QtQuick
import QtQuick.Controls
import Veltrane.app

// Builds the UI host's current hosted dialog (a screen's own Popup) from its
// source with its model, opens it, closes it when the model asks, and
// reports back once it has closed, however it closed. The dialogs are its
// children, so they go with the view.
Item {
    id: presenter

    property ViewUiHost host: null

    readonly property var request: host ? host.hostedDialog : ({})
    property int shownId: 0

    function showCurrent() {
        const id = presenter.request.id === undefined ? 0 : presenter.request.id
        if (id === presenter.shownId)
            return
        presenter.shownId = id
        if (id === 0)
            return
        const host = presenter.host
        const model = presenter.request.model
        const component = model ? Qt.createComponent(presenter.request.source) : null
        const made = component && component.status === Component.Ready
            ? component.createObject(presenter, { model: model }) : null
        if (!made) {
            if (component)
                console.warn("hosted dialog not built:", component.errorString())
            Qt.callLater(() => { if (host) host.hostedDialogFinished(id) })
            return
        }
        // The host closes it when the model asks, hears of the close and
        // disposes of the dialog.
        host.hostedDialogShown(id, made)
        made.open()
    }

    onRequestChanged: showCurrent()
}
