#pragma once

#include "data/account/auth_controller.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class ProviderRegistry;

// What the application view itself reads of the provider registry: the theme
// mode, the sync passes it starts and the sign-in state it listens to. Tests
// hand the view a fake; the application uses the registry's. Screens reach
// the registry through their screen context instead.
class AppViewServices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application or a test.")

public:
    using QObject::QObject;

    // "system", "light" or "dark".
    virtual QString themeModeName() const = 0;
    // SyncController::run, not awaited (it never raises).
    virtual void runSync() = 0;
    virtual AuthController::State authState() const = 0;

signals:
    void themeModeChanged();
    void authStateChanged();
};

// The services of the process's provider registry.
class RegistryViewServices : public AppViewServices {
    Q_OBJECT
    QML_ANONYMOUS

public:
    explicit RegistryViewServices(ProviderRegistry *registry, QObject *parent = nullptr);
    ~RegistryViewServices() override;

    QString themeModeName() const override;
    void runSync() override;
    AuthController::State authState() const override;

private:
    QPointer<ProviderRegistry> m_registry;
};

} // namespace veltrane
