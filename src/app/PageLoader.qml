import QtQuick
import QtQuick.Window
import Veltrane.screen
import Veltrane.widgets
import Veltrane.app

// Builds one page from its {source, properties}. Every page is handed the
// view's screen context as `context` beside its own fields, so a screen
// declares `required property ScreenContext context` and the fields it
// takes. A new `page` value builds the page anew.
//
// No page is built before the context is there.
Loader {
    id: loader

    property var page: ({})
    property ScreenContext context: null
    // False keeps the page unbuilt (an insights tab not asked for yet).
    property bool wanted: true
    // The page's place on the navigation stack (0: the root), -1 inside the
    // home shell. A page reads it from its parent to offer its back button.
    property int routeIndex: -1

    // The page's title: its own, else the one its PageHeader shows (set
    // by the header). The window shows it while the page does.
    property string headerTitle
    readonly property string pageTitle: item && typeof item.title === "string" && item.title.length > 0
                                        ? item.title : headerTitle
    readonly property bool _named: visible && item !== null && pageTitle.length > 0
    property var _window: null

    function _report() {
        const w = Window.window
        if (_window && (!_named || _window !== w))
            _window.pageHidden(loader)
        _window = null
        if (_named && w && typeof w.pageShown === "function") {
            w.pageShown(loader)
            _window = w
        }
    }

    on_NamedChanged: _report()
    Window.onWindowChanged: _report()
    Component.onDestruction: if (_window) _window.pageHidden(loader)

    property bool _ready: false

    function build() {
        if (!_ready || !wanted || !context || !page || !page.source)
            return
        const properties = Object.assign({ context: loader.context }, page.properties)
        setSource(page.source, properties)
    }

    onPageChanged: build()
    onContextChanged: build()
    onWantedChanged: if (wanted && !item) build()
    Component.onCompleted: {
        _ready = true
        build()
    }
}
