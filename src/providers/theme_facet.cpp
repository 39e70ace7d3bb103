#include "providers/theme_facet.h"

#include "data/graph/provider_entries.h"
#include "data/settings/settings_store.h"
#include "providers/settings_facet.h"
#include "providers/theme_mode_notifier.h"

namespace veltrane {

ThemeFacet::ThemeFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    SettingsFacet &settings = registry.facet<SettingsFacet>();
    auto notifier = std::make_unique<ThemeModeNotifier>();
    QObject::connect(notifier.get(), &ThemeModeNotifier::modeChanged, &registry, &ProviderRegistry::themeModeChanged);
    m_themeMode = add(new StateHolderEntry<ThemeModeNotifier>(
        graph(), QStringLiteral("themeModeProvider"), std::move(notifier), &ThemeModeNotifier::modeChanged,
        [&settings](ThemeModeNotifier &n, EntryReader &r) { n.build(settings.watchOrNull(r)); }));
}

} // namespace veltrane
