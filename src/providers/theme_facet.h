#pragma once

// The registry's theme mode: dark until the stored one is read.

#include "providers/provider_registry.h"

namespace veltrane {

template <typename Holder>
class StateHolderEntry;
class ThemeModeNotifier;

class ThemeFacet : public RegistryFacet {
public:
    explicit ThemeFacet(ProviderRegistry &registry);

    // Its changes are also the registry's themeModeChanged.
    StateHolderEntry<ThemeModeNotifier> *themeModeProvider() const { return m_themeMode; }

private:
    StateHolderEntry<ThemeModeNotifier> *m_themeMode = nullptr;
};

} // namespace veltrane
