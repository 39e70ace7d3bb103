#pragma once

#include "app/app_view_services.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace veltrane {

class Router;
class ViewUiHost;

// The state of the application view of one open library: its router and
// navigation stack, its UI host, the theme in force, and the sync passes it
// asks for (after its first frame, on each return to the foreground and when
// a session begins). The view is made anew for every library id.
class VeltraneAppModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_MOC_INCLUDE("app/router.h")
    Q_MOC_INCLUDE("app/view_ui_host.h")
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString libraryId READ libraryId WRITE setLibraryId NOTIFY libraryIdChanged)
    // Set before the model completes (tests); else the process registry's.
    Q_PROPERTY(veltrane::AppViewServices *services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(veltrane::Router *router READ router CONSTANT)
    Q_PROPERTY(veltrane::ViewUiHost *uiHost READ uiHost CONSTANT)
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
    AppViewServices *services() const { return m_services; }
    void setServices(AppViewServices *services);
    // Made at the first use.
    Router *router();
    ViewUiHost *uiHost() const { return m_uiHost; }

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
    // The application's lifecycle (QGuiApplication::applicationStateChanged).
    void applicationStateChanged(Qt::ApplicationState state);

signals:
    void libraryIdChanged();
    void servicesChanged();
    void themeChanged();
    void firstFrameDoneChanged();

private:
    void attachServices();
    void authStateChanged();
    void runSync();

    QString m_libraryId;
    QPointer<AppViewServices> m_services;
    QPointer<AppViewServices> m_ownServices;
    Router *m_router = nullptr;
    ViewUiHost *m_uiHost = nullptr;
    bool m_complete = false;
    bool m_firstFrameSeen = false;
    bool m_platformDark = false;
    // Whether the last sign-in state seen held a session; none before the first.
    std::optional<bool> m_hadSession;
    QMetaObject::Connection m_themeConnection;
    QMetaObject::Connection m_authConnection;
};

} // namespace veltrane
