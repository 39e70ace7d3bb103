/*
 * Passes theme and sync calls on to the registry through a weak pointer, so they fall back or do
 * nothing once the registry is destroyed.
 */
#include "providers/app_registry.h"

#include "providers/provider_registry.h"

namespace veltrane {

namespace {
AppRegistry *g_instance = nullptr;
} // namespace

AppRegistry::AppRegistry(ProviderRegistry *registry, QObject *parent) : QObject(parent), m_registry(registry)
{
    connect(registry, &ProviderRegistry::themeModeChanged, this, &AppRegistry::themeModeChanged);
    g_instance = this;
}

AppRegistry::~AppRegistry()
{
    // A newer instance may have taken the slot since. Clearing it unconditionally would make that
    // newer one unreachable when an older one dies.
    if (g_instance == this)
        g_instance = nullptr;
}

AppRegistry *AppRegistry::instance()
{
    return g_instance;
}

ProviderRegistry *AppRegistry::registry() const
{
    return m_registry.data();
}

QString AppRegistry::themeMode() const
{
    return m_registry ? themeModeName(m_registry->themeMode()) : themeModeName(ThemeMode::dark);
}

void AppRegistry::setThemeMode(const QString &mode)
{
    if (m_registry)
        m_registry->setThemeMode(themeModeFromName(mode));
}

void AppRegistry::syncAfterChange() const
{
    if (m_registry)
        startMutationSync(m_registry->mutationSyncTrigger());
}

} // namespace veltrane
