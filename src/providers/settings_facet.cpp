/*
 * Sets up the stores that last the whole run: settings, library folders and movement drafts. The
 * drafts are written through the settings store, so they depend on whichever secure store was
 * chosen for it. Callers can take the settings strictly, or through a variant that logs a failure
 * and goes on with null.
 */
#include "providers/settings_facet.h"

#include "data/graph/provider_entries.h"
#include "data/libraries/library_scope_store.h"
#include "data/movements/movement_draft_store.h"
#include "data/settings/settings_store.h"
#include "platform/keyring.h"
#include "platform/secure_store.h"
#include "providers/logging.h"
#include "providers/startup_chain.h"
#include "util/errors.h"

#include <QDebug>

namespace veltrane {

SettingsFacet::SettingsFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    ProviderGraph &g = graph();
    // Whole run: both have no inputs.
    m_settingsStore = add(new ServiceEntry<SettingsStore>(g, QStringLiteral("settingsStoreProvider"), [this](EntryReader &) {
        // An injected store wins; the sealed file in the documents directory and the system
        // keyring are touched only without one.
        std::shared_ptr<SecureStore> store = options().secureStore;
        if (!store)
            store = std::make_shared<SealedFileStore>(options().documentsDirectory(), std::make_shared<SystemKeyring>());
        return std::make_shared<SettingsStore>(store);
    }));
    // Passes the directory function itself, not its result, so an error in it surfaces in the
    // entry, not in this constructor.
    m_libraryScopeStore = add(new LibraryScopeStoreProvider(g, options().documentsDirectory));
    m_movementDraftStore = add(new ServiceEntry<MovementDraftStore>(
        g, QStringLiteral("movementDraftStoreProvider"), [this](EntryReader &r) {
            return std::make_shared<MovementDraftStore>(r.watch(m_settingsStore), [this] { return now(); });
        }));
}

std::shared_ptr<SettingsStore> SettingsFacet::watchOrNull(EntryReader &reader) const
{
    try {
        return reader.watch(m_settingsStore);
    } catch (...) {
        qCWarning(lcProviders).noquote() << "Settings are unavailable:" << errorText(std::current_exception());
        return nullptr;
    }
}

std::shared_ptr<SettingsStore> SettingsFacet::settingsStore() const
{
    // Unlike watchOrNull, this catches nothing and ties no reader to the entry.
    return m_settingsStore->value();
}

} // namespace veltrane
