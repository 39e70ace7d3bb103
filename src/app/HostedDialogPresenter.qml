import QtQuick
import QtQuick.Controls
import Veltrane.app

// Builds the UI host's current hosted dialog (a screen's own Popup) from its
// source with its model, opens it, closes it when the model asks, and
// reports back once it has closed, however it closed.
Item {
    id: presenter

    property ViewUiHost host: null

    readonly property var request: host ? host.hostedDialog : ({})
    property int shownId: 0
    property var popup: null

    function finish(id) {
        if (presenter.shownId !== id)
            return
        const closing = presenter.popup
        presenter.popup = null
        presenter.shownId = 0
        if (closing)
            closing.destroy()
        if (presenter.host)
            presenter.host.hostedDialogFinished(id)
    }

    function showNext() {
        if (presenter.shownId !== 0 || presenter.request.id === undefined)
            return
        const id = presenter.request.id
        presenter.shownId = id
        const model = presenter.request.model
        const component = model ? Qt.createComponent(presenter.request.source) : null
        const made = component && component.status === Component.Ready
            ? component.createObject(presenter.parent, { model: model }) : null
        if (!made) {
            if (component)
                console.warn("hosted dialog not built:", component.errorString())
            Qt.callLater(presenter.finish, id)
            return
        }
        presenter.popup = made
        model.closeRequested.connect(made.close)
        made.closed.connect(function() { presenter.finish(id) })
        made.open()
    }

    onRequestChanged: Qt.callLater(presenter.showNext)
}
