// The registry's theme mode.

#include "providers/registry_entries.h"
#include "providers/theme_mode_notifier.h"
#include "util/async.h"

namespace veltrane {

void ProviderRegistry::Entries::addTheme()
{
    auto notifier = std::make_unique<ThemeModeNotifier>();
    // Connected while the local pointer still owns the notifier. Moving it into the entry below
    // changes the owner, not the object, so the connection stays valid.
    QObject::connect(notifier.get(), &ThemeModeNotifier::modeChanged, registry.data(),
                     &ProviderRegistry::themeModeChanged);
    themeMode = add(new StateHolderEntry<ThemeModeNotifier>(
        *graph, QStringLiteral("themeModeProvider"), std::move(notifier), &ThemeModeNotifier::modeChanged,
        [this](ThemeModeNotifier &n, EntryReader &r) { n.build(watchSettingsOrNull(r, settingsStore)); }));
}

ThemeModeNotifier *ProviderRegistry::themeModeNotifier() const
{
    // The entry owns the notifier; callers only borrow the pointer.
    return m_entries->themeMode->holder();
}

ThemeMode ProviderRegistry::themeMode() const
{
    return themeModeNotifier()->mode();
}

// Returns without waiting for the write. A failed write ends as a logged warning, so the caller
// gets no error from it.
void ProviderRegistry::setThemeMode(ThemeMode mode)
{
    // The mode is published before this returns; only the write goes on.
    detach(themeModeNotifier()->set(mode), warnOnFailure(QStringLiteral("Theme mode could not be stored")));
}

} // namespace veltrane
