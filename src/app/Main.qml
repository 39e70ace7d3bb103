import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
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

    Material.theme: Material.Dark
    Material.accent: AppTheme.dark.scheme.primary
    Material.background: AppTheme.dark.page.background
    Material.foreground: AppTheme.dark.scheme.onSurface

    LibraryBootstrap {
        anchors.fill: parent
        bootstrap: window.bootstrap
        registry: window.registry
    }
}
