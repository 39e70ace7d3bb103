import QtQuick
import Veltrane.app

// Builds one page from its {source, properties}. Every page is handed the
// application view's model as `app` beside its own fields, so a screen
// declares `property VeltraneAppModel app` and the fields it takes. A new
// `page` value builds the page anew.
Loader {
    id: loader

    property var page: ({})
    property VeltraneAppModel app: null
    // False keeps the page unbuilt (an insights tab not asked for yet).
    property bool wanted: true
    // The page's place on the navigation stack (0: the root), -1 inside the
    // home shell. A page reads it from its parent to offer its back button.
    property int routeIndex: -1

    property bool _ready: false

    function build() {
        if (!_ready || !wanted || !page || !page.source)
            return
        const properties = Object.assign({ app: loader.app }, page.properties)
        setSource(page.source, properties)
    }

    onPageChanged: build()
    onWantedChanged: if (wanted && !item) build()
    Component.onCompleted: {
        _ready = true
        build()
    }
}
