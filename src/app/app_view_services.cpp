/*
 * Answers the application view from the provider registry. The constructor relays the theme and
 * sign-in change signals, while the getters ask the registry afresh on each call, so no value is
 * kept here that could go stale.
 */
#include "app/app_view_services.h"

#include "data/sync/sync_controller.h"
#include "providers/account_facet.h"
#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "providers/theme_facet.h"
#include "data/settings/theme_mode.h"
#include "data/settings/theme_mode_notifier.h"

#include <QCoroTask>


namespace veltrane {

RegistryViewServices::RegistryViewServices(ProviderRegistry *registry, QObject *parent)
    : AppViewServices(parent), m_registry(registry)
{
    // With a null registry nothing is connected, and the methods below fall back to dark, no sync
    // and the loading state.
    if (!registry)
        return;
    connect(registry->facet<ThemeFacet>().themeModeNotifier(), &ThemeModeNotifier::modeChanged, this,
            &AppViewServices::themeModeChanged);
    if (AuthController *auth = registry->facet<AccountFacet>().authController())
        connect(auth, &AuthController::stateChanged, this, &AppViewServices::authStateChanged);
}

RegistryViewServices::~RegistryViewServices() = default;

QString RegistryViewServices::themeModeName() const
{
    // Dark until the registry answers, like the theme mode itself.
    return m_registry ? veltrane::themeModeName(m_registry->facet<ThemeFacet>().themeMode()) : QStringLiteral("dark");
}

void RegistryViewServices::runSync()
{
    if (!m_registry)
        return;
    if (SyncController *controller = m_registry->facet<SyncFacet>().syncController())
        controller->run();  // runs to its end by itself and never raises
}

AuthController::State RegistryViewServices::authState() const
{
    // A registry that has gone and a registry without an auth controller end alike: both read as
    // loading.
    AuthController *auth = m_registry ? m_registry->facet<AccountFacet>().authController() : nullptr;
    return auth ? auth->state() : AuthController::State::loading();
}

} // namespace veltrane
