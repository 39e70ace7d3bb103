#pragma once

#include "app/app_view_services.h"
#include "app/view_ui_host.h"
#include "platform/app_lifecycle.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace veltrane {

class ProviderRegistry;
class Router;
class RouterNavigator;
class ScreenContext;
class ViewUiHost;

// The state of the application view of one open library: its router and
// navigation stack, its UI host, the screen context it hands every page, the
// theme in force, and the sync passes it asks for (after its first frame, on
// each return to the foreground and when a session begins). The view is made
// anew for every library id.
//
// Roles: the registry holds the services; the context is what screens reach
// (registry, this view's UI host, navigation over this view's router); the
// services are what this view itself reads of the registry (theme, sync,
// sign-in). The router and the UI host are the view's own parts, shown by
// its QML; screens reach them only through the context.
class VeltraneAppModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_MOC_INCLUDE("app/router.h")
    Q_MOC_INCLUDE("app/view_ui_host.h")
    Q_MOC_INCLUDE("providers/provider_registry.h")
    Q_MOC_INCLUDE("screen/screen_context.h")
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString libraryId READ libraryId WRITE setLibraryId NOTIFY libraryIdChanged)
    // The process's registry, handed down from main; set before the model
    // completes. May be null (component tests): screens then have no services.
    Q_PROPERTY(veltrane::ProviderRegistry *registry READ registry WRITE setRegistry NOTIFY registryChanged)
    // Set before the model completes (tests); else the registry's.
    Q_PROPERTY(veltrane::AppViewServices *services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(veltrane::Router *router READ router CONSTANT)
    Q_PROPERTY(veltrane::ViewUiHost *uiHost READ uiHost CONSTANT)
    // The root view's, shared by its views: this view shows the plain
    // messages the one before it left, and leaves its own when it goes.
    // Null (component tests): messages go with the view.
    Q_PROPERTY(veltrane::SnackBarHandOver *snackBarHandOver READ snackBarHandOver WRITE setSnackBarHandOver
                   NOTIFY snackBarHandOverChanged)
    // Made when the model completes; what every page is built with.
    Q_PROPERTY(veltrane::ScreenContext *context READ context NOTIFY contextChanged)
    Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeChanged)
    // Whether the dark theme is in force.
    Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)
    // The desktop's brightness, which the "system" mode follows (the view
    // binds it to AppTheme.systemDark).
    Q_PROPERTY(bool platformDark READ platformDark WRITE setPlatformDark NOTIFY themeChanged)
    Q_PROPERTY(bool firstFrameDone READ firstFrameDone NOTIFY firstFrameDoneChanged)

public:
    explicit VeltraneAppModel(QObject *parent = nullptr);
    ~VeltraneAppModel() override;

    void classBegin() override {}
    void componentComplete() override;

    const QString &libraryId() const { return m_libraryId; }
    void setLibraryId(const QString &id);
    ProviderRegistry *registry() const;
    void setRegistry(ProviderRegistry *registry);
    AppViewServices *services() const { return m_services; }
    void setServices(AppViewServices *services);
    // Null before the model completes.
    ScreenContext *context() const { return m_context; }
    // Made at the first use.
    Router *router();
    ViewUiHost *uiHost() const { return m_uiHost; }
    SnackBarHandOver *snackBarHandOver() const { return m_handOver; }
    void setSnackBarHandOver(SnackBarHandOver *handOver);

    QString themeMode() const;
    bool dark() const;
    bool platformDark() const { return m_platformDark; }
    bool firstFrameDone() const { return m_firstFrameSeen; }
    void setPlatformDark(bool dark);

    // The router over the application's route table, at the platform's
    // initial route ("/": this platform names none).
    static Router *createRouter(QObject *parent);

    // The view drew its first frame: one sync pass, once.
    Q_INVOKABLE void firstFrameShown();
    // The application's lifecycle: each return to the foreground runs a
    // pass. Default: the application's own (ApplicationLifecycle); a test
    // hands in one it drives.
    AppLifecycle *lifecycle() const { return m_lifecycle; }
    void setLifecycle(AppLifecycle *lifecycle);

signals:
    void libraryIdChanged();
    void registryChanged();
    void servicesChanged();
    void contextChanged();
    void themeChanged();
    void firstFrameDoneChanged();
    void snackBarHandOverChanged();
    // The application came back to the foreground (after the sync it starts).
    void returnedToForeground();

private:
    void attachServices();
    void authStateChanged();
    void lifecycleChanged(bool resumed);
    void runSync();
    void takeHandedOver();

    QString m_libraryId;
    QPointer<ProviderRegistry> m_registry;
    QPointer<AppViewServices> m_services;
    QPointer<AppViewServices> m_ownServices;
    Router *m_router = nullptr;
    ViewUiHost *m_uiHost = nullptr;
    RouterNavigator *m_navigator = nullptr;
    ScreenContext *m_context = nullptr;
    bool m_complete = false;
    bool m_firstFrameSeen = false;
    bool m_platformDark = false;
    // Whether the last sign-in state seen held a session; none before the first.
    std::optional<bool> m_hadSession;
    QPointer<AppLifecycle> m_lifecycle;
    AppLifecycle *m_ownLifecycle = nullptr;
    QMetaObject::Connection m_lifecycleConnection;
    QMetaObject::Connection m_themeConnection;
    QMetaObject::Connection m_authConnection;
    QPointer<SnackBarHandOver> m_handOver;
    QMetaObject::Connection m_handOverConnection;
};

} // namespace veltrane
