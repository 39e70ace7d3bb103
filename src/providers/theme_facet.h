#pragma once

// The registry's theme mode: dark until the stored one is read.

#include "providers/provider_registry.h"
#include "data/settings/theme_mode.h"

namespace veltrane {

template <typename Holder>
class StateHolderEntry;
class ThemeModeNotifier;

class ThemeFacet : public RegistryFacet {
public:
    explicit ThemeFacet(ProviderRegistry &registry);

    StateHolderEntry<ThemeModeNotifier> *themeModeProvider() const { return m_themeMode; }
    ThemeModeNotifier *themeModeNotifier() const;
    ThemeMode themeMode() const;
    // Publishes at once (ThemeModeNotifier::modeChanged), then stores the
    // mode; a failed write is logged and the mode it replaced comes back.
    void setThemeMode(ThemeMode mode);

private:
    StateHolderEntry<ThemeModeNotifier> *m_themeMode = nullptr;
};

} // namespace veltrane
