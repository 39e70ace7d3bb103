#pragma once

// The registry's whole-run stores: the settings, the library folders and the
// movement editor's recovery drafts.

#include "providers/provider_registry.h"

namespace veltrane {

class EntryReader;
class LibraryScopeStoreProvider;
class MovementDraftStore;
class SettingsStore;

class SettingsFacet : public RegistryFacet {
public:
    explicit SettingsFacet(ProviderRegistry &registry);

    // Whole run: the sealed settings (or the injected secure store).
    ServiceEntry<SettingsStore> *settingsStoreProvider() const { return m_settingsStore; }
    LibraryScopeStoreProvider *libraryScopeStoreProvider() const { return m_libraryScopeStore; }
    // Whole run, over the settings store, stamped by the registry's clock.
    ServiceEntry<MovementDraftStore> *movementDraftStoreProvider() const { return m_movementDraftStore; }
    // The current value of settingsStoreProvider.
    std::shared_ptr<SettingsStore> settingsStore() const;

    // The settings store through `reader`, or null when it could not be
    // opened: for the holders that only read or write single values, which
    // then do without; the failure shows where the settings are needed.
    std::shared_ptr<SettingsStore> watchOrNull(EntryReader &reader) const;

private:
    ServiceEntry<SettingsStore> *m_settingsStore = nullptr;
    LibraryScopeStoreProvider *m_libraryScopeStore = nullptr;
    ServiceEntry<MovementDraftStore> *m_movementDraftStore = nullptr;
};

} // namespace veltrane
