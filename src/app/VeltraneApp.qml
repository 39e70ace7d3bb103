import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app

// The application view of one open library, made anew for every library id:
// its router and navigation stack, the theme in force, the local-protection
// wrapper around the navigator, the snack bars and dialogs of its UI host,
// and a sync pass after its first frame.
Item {
    id: root

    property string libraryId
    // main's registry, handed down by the root view.
    property ProviderRegistry registry: null
    // Tests hand in their own; otherwise the registry's.
    property AppViewServices services: null
    // The root view's: plain messages outlive a rebuild of this view.
    property SnackBarHandOver snackBarHandOver: null
    readonly property VeltraneAppModel model: app

    // The theme drawn: set from the model at the start, then switched by
    // the cross-fade below (not bound, so the fade can capture the old look).
    property bool appliedDark: true
    readonly property var themeData: AppTheme.current

    objectName: "veltrane-app"
    Material.theme: appliedDark ? Material.Dark : Material.Light
    Material.accent: themeData.scheme.primary
    Material.primary: themeData.scheme.primary
    Material.background: themeData.page.background
    Material.foreground: themeData.scheme.onSurface

    VeltraneAppModel {
        id: app
        libraryId: root.libraryId
        registry: root.registry
        services: root.services
        snackBarHandOver: root.snackBarHandOver
        platformDark: AppTheme.systemDark
    }

    // Every component reads the theme in force from AppTheme.current.
    Binding {
        target: AppTheme
        property: "appliedDark"
        value: root.appliedDark
    }

    Rectangle {
        anchors.fill: parent
        color: root.themeData.page.background
    }

    LocalProtectionLifecycle {
        id: content
        anchors.fill: parent
        context: app.context
        appModel: app

        // The navigator: one page per stack entry; only the top one shows,
        // the ones below keep their state.
        Item {
            id: navigator
            objectName: "navigator"
            anchors.fill: parent

            Repeater {
                id: pages
                objectName: "navigator-pages"
                model: app.router

                delegate: PageLoader {
                    required property int index
                    required property int pageKey
                    required property string location
                    required property string screen
                    required property url pageSource
                    required property var pageProperties

                    objectName: "route-page"
                    width: navigator.width
                    height: navigator.height
                    visible: index === root.model.router.depth - 1
                    enabled: visible
                    context: app.context
                    routeIndex: index
                    page: ({ source: pageSource, properties: pageProperties })
                }
            }
        }
    }

    SnackBarPresenter {
        anchors.fill: parent
        host: app.uiHost
    }

    // The host's plain dialogs: the presenter is made with the first one
    // asked for, not before the first page, and stays.
    Loader {
        id: dialogs
        active: false
        sourceComponent: DialogPresenter {
            parent: Overlay.overlay
            host: app.uiHost
        }
        function makeWhenAsked() {
            if (app.uiHost.dialog.id !== undefined)
                active = true
        }
        Component.onCompleted: makeWhenAsked()
    }
    Connections {
        target: app.uiHost
        function onDialogChanged() { dialogs.makeWhenAsked() }
    }

    // A screen's own dialogs are made in the window's overlay.
    HostedDialogPresenter {
        parent: Overlay.overlay
        anchors.fill: parent
        host: app.uiHost
    }

    // The back key, and Escape as on the desktop: an open dialog or menu
    // takes Escape first (it blocks the shortcut while it is open).
    Shortcut {
        sequences: [StandardKey.Back, "Escape"]
        enabled: app.router.canPop
        onActivated: {
            // A page that guards its leaving (unsaved changes) is asked first.
            const loader = pages.itemAt(app.router.depth - 1)
            const top = loader ? loader.item : null
            if (top && typeof top.handleBack === "function" && top.handleBack())
                return
            app.router.pop()
        }
    }

    // The keyboard focus: the focused control kept in view on every
    // scrolling page, and never left on nothing after an action.
    FocusKeeper {
        id: focusKeeper
        window: root.Window.window
        pages: navigator
    }

    // The desktop's close and quit keys; they work while a dialog is open.
    Shortcut {
        sequence: "Ctrl+W"
        context: Qt.ApplicationShortcut
        onActivated: focusKeeper.closePopup()
    }
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: root.Window.window.close()
    }

    // --- Theme change: the old look fades out over the new one, linearly over 200 ms.
    ShaderEffectSource {
        id: snapshot
        anchors.fill: parent
        visible: false
        live: false
        hideSource: false
    }

    NumberAnimation {
        id: fade
        target: snapshot
        property: "opacity"
        from: 1
        to: 0
        duration: AppTheme.animationDuration
        easing.type: Easing.Linear
        onFinished: {
            snapshot.visible = false
            snapshot.sourceItem = null
        }
    }

    property bool _themePending: false

    Component.onCompleted: appliedDark = app.dark

    function _applyTheme() {
        if (!_themePending)
            return
        _themePending = false
        appliedDark = app.dark
        fade.restart()
    }

    Connections {
        target: app
        function onThemeChanged() {
            if (app.dark === root.appliedDark)
                return
            if (!root.visible || root.width <= 0 || root.height <= 0 || !root.Window.window) {
                root.appliedDark = app.dark
                return
            }
            // Capture the old look in the next frame, then switch under it.
            fade.stop()
            snapshot.sourceItem = content
            snapshot.opacity = 1
            snapshot.visible = true
            snapshot.scheduleUpdate()
            root._themePending = true
            themeFallback.restart()
        }
    }

    FrameWatcher {
        window: root.Window.window
        enabled: root._themePending || !app.firstFrameDone
        onFrameSwapped: {
            app.firstFrameShown()
            root._applyTheme()
        }
    }

    // A window that draws no frame still gets its new theme.
    Timer {
        id: themeFallback
        interval: 100
        onTriggered: root._applyTheme()
    }
}
