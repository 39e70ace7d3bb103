/*
 * Builds a chain of graph entries ending in the open library's database: the sign-in state and the
 * selection feed the active scope, the scope feeds the database file, and the file's path feeds
 * the database. Each entry is added after its inputs, because disposal runs in reverse and the
 * database has to close before what it was derived from goes. m_databasePath carries the path from
 * one build of the database to the check whether a new file state needs another.
 */
#include "providers/library_facet.h"

#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/libraries/library_scope_store.h"
#include "providers/account_facet.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "util/errors.h"

namespace veltrane {

LibraryFacet::LibraryFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    SettingsFacet &settings = registry.facet<SettingsFacet>();
    AccountFacet &account = registry.facet<AccountFacet>();
    ProviderGraph &g = graph();

    StateHolderEntry<AuthController> *auth = account.authControllerProvider();
    m_librarySelection = add(new StateHolderEntry<LibrarySelection>(
        g, QStringLiteral("librarySelectionProvider"), std::make_unique<LibrarySelection>(),
        &LibrarySelection::changed, [auth](LibrarySelection &selection, EntryReader &r) {
            // Every change of the sign-in state drops the pick.
            r.watch(auth);
            selection.reset();
        }));
    m_activeLibraryScope = add(
        new ActiveLibraryScopeProvider(g, m_librarySelection, auth, settings.libraryScopeStoreProvider()));
    m_libraryDatabaseFile =
        add(new LibraryDatabaseFileProvider(g, m_activeLibraryScope, settings.libraryScopeStoreProvider()));

    // One database per path.
    m_database = add(new ServiceEntry<AppDatabase>(
        g, QStringLiteral("databaseProvider"),
        [this](EntryReader &r) -> std::shared_ptr<AppDatabase> {
            // Only the path counts: a new state of the file entry with the
            // same path keeps the database.
            m_databasePath = r.watch(m_libraryDatabaseFile, [this] {
                                  // With a database on path A, a new state that still gives A
                                  // compares equal and is ignored; path B, or no path, differs and
                                  // causes a rebuild.
                                  return m_libraryDatabaseFile->state().valueOrNone() != m_databasePath;
                              }).valueOrNone();
            if (!m_databasePath)
                return nullptr;
            // The file opens with the first query, not here.
            return std::make_shared<AppDatabase>(*m_databasePath);
        },
        [](std::shared_ptr<AppDatabase> &db) {
            if (db)
                db->close();
        }));
}

LibraryScope requireScope(const AsyncValue<LibraryScope> &state)
{
    // The value is tested before the error, so a state that holds both returns its value and
    // raises nothing.
    if (!state.hasValue()) {
        if (state.hasError())
            std::rethrow_exception(state.error());
        throw StateError(QStringLiteral("No library is open yet."));
    }
    return state.value();
}

// The pointer shares ownership, but holding it does not keep the database open: the entry's
// disposal step closes it whoever else still has a reference.
std::shared_ptr<AppDatabase> LibraryFacet::database() const
{
    return m_database->value();
}

LibrarySelection *LibraryFacet::librarySelection() const
{
    return m_librarySelection->holder();
}

} // namespace veltrane
