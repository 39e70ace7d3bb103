#include "app/app_view_services.h"

#include "data/sync/sync_controller.h"
#include "providers/provider_registry.h"
#include "providers/theme_mode.h"

#include <QCoroTask>


namespace veltrane {

RegistryViewServices::RegistryViewServices(ProviderRegistry *registry, QObject *parent)
    : AppViewServices(parent), m_registry(registry)
{
    if (!registry)
        return;
    connect(registry, &ProviderRegistry::themeModeChanged, this, &AppViewServices::themeModeChanged);
    if (AuthController *auth = registry->authController())
        connect(auth, &AuthController::stateChanged, this, &AppViewServices::authStateChanged);
}

RegistryViewServices::~RegistryViewServices() = default;

QString RegistryViewServices::themeModeName() const
{
    // Dark until the registry answers, like the theme mode itself.
    return m_registry ? veltrane::themeModeName(m_registry->themeMode()) : QStringLiteral("dark");
}

void RegistryViewServices::runSync()
{
    if (!m_registry)
        return;
    if (SyncController *controller = m_registry->syncController())
        controller->run();  // runs to its end by itself and never raises
}

AuthController::State RegistryViewServices::authState() const
{
    AuthController *auth = m_registry ? m_registry->authController() : nullptr;
    return auth ? auth->state() : AuthController::State::loading();
}

} // namespace veltrane
