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
    title: "Veltrane"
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
