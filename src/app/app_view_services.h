#pragma once

#include "data/account/auth_controller.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

namespace veltrane {

class ProviderRegistry;

// What the application view and the home shell need of the provider
// registry. Tests hand the view a fake; the application uses the registry's.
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
    // SettingsStore::seenWelcome.
    virtual QCoro::Task<bool> seenWelcome() const = 0;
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
    QCoro::Task<bool> seenWelcome() const override;
    AuthController::State authState() const override;

private:
    QPointer<ProviderRegistry> m_registry;
};

} // namespace veltrane
