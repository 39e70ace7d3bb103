// The registry's settings, library folders, start-up chain and open database.

#include "data/db/app_database.h"
#include "data/libraries/library_scope_store.h"
#include "data/movements/movement_draft_store.h"
#include "data/settings/settings_store.h"
#include "platform/keyring.h"
#include "platform/secure_store.h"
#include "providers/registry_entries.h"
#include "util/errors.h"

#include <QDebug>

namespace veltrane {

std::shared_ptr<SettingsStore> watchSettingsOrNull(EntryReader &reader, Plain<SettingsStore> *settings)
{
    try {
        return reader.watch(settings);
    } catch (...) {
        qWarning().noquote() << "Settings are unavailable:" << errorText(std::current_exception());
        return nullptr;
    }
}

void ProviderRegistry::Entries::addSettingsAndFolders()
{
    ProviderGraph &g = *graph;
    // Whole run: both have no inputs.
    settingsStore = add(new Plain<SettingsStore>(g, QStringLiteral("settingsStoreProvider"), [this](EntryReader &) {
        std::shared_ptr<SecureStore> store = options.secureStore;
        if (!store)
            store = std::make_shared<SealedFileStore>(options.documentsDirectory(), std::make_shared<SystemKeyring>());
        return std::make_shared<SettingsStore>(store);
    }));
    libraryScopeStore = add(new LibraryScopeStoreProvider(g, options.documentsDirectory));
    // Whole run, like the settings it keeps its drafts in; stamped by the
    // registry's clock.
    movementDraftStore = add(new Plain<MovementDraftStore>(
        g, QStringLiteral("movementDraftStoreProvider"), [this](EntryReader &r) {
            return std::make_shared<MovementDraftStore>(r.watch(settingsStore), [this] { return now(); });
        }));
}

void ProviderRegistry::Entries::addStartupChainAndDatabase()
{
    ProviderGraph &g = *graph;
    librarySelection = add(new StateHolderEntry<LibrarySelection>(
        g, QStringLiteral("librarySelectionProvider"), std::make_unique<LibrarySelection>(),
        &LibrarySelection::changed, [this](LibrarySelection &selection, EntryReader &r) {
            // Every change of the sign-in state drops the pick.
            r.watch(authController);
            selection.reset();
        }));
    activeLibraryScope = add(new ActiveLibraryScopeProvider(g, librarySelection, authController, libraryScopeStore));
    libraryDatabaseFile = add(new LibraryDatabaseFileProvider(g, activeLibraryScope, libraryScopeStore));

    // One database per path.
    database = add(new Plain<AppDatabase>(
        g, QStringLiteral("databaseProvider"),
        [this](EntryReader &r) -> std::shared_ptr<AppDatabase> {
            // Only the path counts: a new state of the file entry with the
            // same path keeps the database.
            databasePath = r.watch(libraryDatabaseFile, [this] {
                                return libraryDatabaseFile->state().valueOrNone() != databasePath;
                            }).valueOrNone();
            if (!databasePath)
                return nullptr;
            // The file opens with the first query, not here.
            return std::make_shared<AppDatabase>(*databasePath);
        },
        [](std::shared_ptr<AppDatabase> &db) {
            if (db)
                db->close();
        }));
}

} // namespace veltrane
