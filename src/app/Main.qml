import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app

ApplicationWindow {
    id: window

    required property LibraryBootstrapModel bootstrap
    required property ProviderRegistry registry

    width: 1280
    height: 800
    visible: true
    // The page on show names the window ("Insights — Veltrane"): each page's
    // loader reports itself while its page shows with a title, and the one
    // that came last names it. Start-up's pages have none: "Veltrane".
    property var _titledPages: []
    readonly property string pageTitle: _titledPages.length > 0 ? _titledPages[_titledPages.length - 1].pageTitle : ""
    title: pageTitle.length > 0 ? pageTitle + " \u2014 Veltrane" : "Veltrane"

    function pageShown(loader) {
        if (_titledPages.indexOf(loader) < 0)
            _titledPages = _titledPages.concat([loader])
    }
    function pageHidden(loader) {
        if (_titledPages.indexOf(loader) >= 0)
            _titledPages = _titledPages.filter(l => l !== loader)
    }
    font.family: AppTheme.bodyFamily
    color: AppTheme.dark.page.background

    // Pop-ups (menus, drop-down lists, tooltips) take their colours from
    // the window, not from the item that opens them: the window follows the
    // theme in force. Start-up's pages keep the dark look on their own.
    Material.theme: AppTheme.current.dark ? Material.Dark : Material.Light
    Material.accent: AppTheme.current.scheme.primary
    Material.background: AppTheme.current.page.background
    Material.foreground: AppTheme.current.scheme.onSurface

    LibraryBootstrap {
        anchors.fill: parent
        bootstrap: window.bootstrap
        registry: window.registry
    }
}
