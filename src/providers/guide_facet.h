#pragma once

// The registry's welcome guide: whether it had been seen.

#include "providers/provider_registry.h"

namespace veltrane {

template <typename T>
class TaskEntry;

class GuideFacet : public RegistryFacet {
public:
    explicit GuideFacet(ProviderRegistry &registry);

    // SettingsStore::seenWelcome, read once and kept until invalidated: the
    // guide invalidates it when it marks itself seen.
    TaskEntry<bool> *returningGuideProvider() const { return m_returningGuide; }

private:
    TaskEntry<bool> *m_returningGuide = nullptr;
};

} // namespace veltrane
