/*
 * Keeps the theme mode in one notifier, wrapped in a graph entry that republishes when the
 * notifier signals a change. Building the entry feeds the notifier from the settings; reads and
 * writes both go through that same notifier.
 */
#include "providers/theme_facet.h"

#include "data/graph/provider_entries.h"
#include "data/settings/settings_store.h"
#include "providers/settings_facet.h"
#include "data/settings/theme_mode_notifier.h"
#include "util/async.h"

namespace veltrane {

ThemeFacet::ThemeFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    SettingsFacet &settings = registry.facet<SettingsFacet>();
    auto notifier = std::make_unique<ThemeModeNotifier>();
    // The builder captures the settings facet by reference, so that facet has to live as long as
    // this entry can be rebuilt.
    m_themeMode = add(new StateHolderEntry<ThemeModeNotifier>(
        graph(), QStringLiteral("themeModeProvider"), std::move(notifier), &ThemeModeNotifier::modeChanged,
        [&settings](ThemeModeNotifier &n, EntryReader &r) { n.build(settings.watchOrNull(r)); }));
}

ThemeModeNotifier *ThemeFacet::themeModeNotifier() const
{
    return m_themeMode->holder();
}

ThemeMode ThemeFacet::themeMode() const
{
    return themeModeNotifier()->mode();
}

void ThemeFacet::setThemeMode(ThemeMode mode)
{
    // The mode is published before this returns; only the write goes on.
    detach(themeModeNotifier()->set(mode), warnOnFailure(QStringLiteral("Theme mode could not be stored")));
}

} // namespace veltrane
