/*
 * Takes a snapshot of the open library (database, scope and the database entry's computation) and
 * later compares it with what the registry has now. The snapshot holds the database weakly, so
 * each use locks it first and has to cope with null. Services made here turn that weak hold into a
 * strong one for their own lifetime.
 */
#include "screen/library_session.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/movements/movement_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "providers/backup_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"

namespace veltrane {

namespace {

// The open database, none when its entry failed.
std::shared_ptr<AppDatabase> openDatabase(ProviderRegistry &registry)
{
    try {
        return registry.facet<LibraryFacet>().database();
    } catch (...) {
        return nullptr;
    }
}

// The settled scope's id; none while it has no value.
std::optional<QString> scopeId(const AsyncValue<LibraryScope> &state)
{
    return state.hasValue() ? std::optional<QString>(state.value().id()) : std::nullopt;
}

// The service gets only a reference to the database, so the deleter carries the shared pointer:
// the database stays open until the service has been deleted, and is let go after it.
template <typename Service>
std::shared_ptr<Service> over(const std::weak_ptr<AppDatabase> &remembered)
{
    std::shared_ptr<AppDatabase> database = remembered.lock();
    if (!database)
        return nullptr;
    return std::shared_ptr<Service>(new Service(*database), [database](Service *service) { delete service; });
}

} // namespace

LibrarySession::LibrarySession(ProviderRegistry *registry) : m_registry(registry)
{
    if (!registry)
        return;
    const std::shared_ptr<AppDatabase> database = openDatabase(*registry);
    m_database = database;
    // Kept apart from the weak pointer, because an expired one looks the same as one that was
    // never set, and stillCurrent() must tell the two cases apart.
    m_open = database != nullptr;
    m_generation = registry->facet<LibraryFacet>().databaseProvider()->computation();
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    // While a scope is chosen anew the entry keeps the last one: the library
    // still open.
    if (scope.hasValue())
        m_scope = scope.value();
}

ProviderRegistry *LibrarySession::registry() const
{
    return m_registry.data();
}

bool LibrarySession::stillCurrent() const
{
    ProviderRegistry *registry = m_registry.data();
    if (!registry)
        return false;
    const std::shared_ptr<AppDatabase> now = openDatabase(*registry);
    // Taken with a database, the session needs that very instance to be alive and in use; taken
    // without one, it ends as soon as any database opens.
    if (m_open) {
        const std::shared_ptr<AppDatabase> held = m_database.lock();
        if (!held || now != held)
            return false;
    } else if (now) {
        return false;
    }
    // Catches a rebuild that the pointer comparison cannot see, such as a session taken without a
    // database while the entry has since been computed again without one.
    if (registry->facet<LibraryFacet>().databaseProvider()->computation() != m_generation)
        return false;
    const AsyncValue<LibraryScope> &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
    if (scope.isLoading())
        return true;
    // Two absent ids count as equal. A session of library "a" ends when the scope settles on "b",
    // or fails without keeping a value.
    return scopeId(scope) == (m_scope ? std::optional<QString>(m_scope->id()) : std::nullopt);
}

bool LibrarySession::settled() const
{
    ProviderRegistry *registry = m_registry.data();
    return registry && registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().state() == AsyncState::value;
}

bool LibrarySession::sameAs(const LibrarySession &other) const
{
    const std::shared_ptr<AppDatabase> mine = database();
    // Null never matches, so two sessions without a database are not the same.
    return mine && mine == other.database() && m_generation == other.m_generation;
}

bool LibrarySession::holds(const std::shared_ptr<AppDatabase> &other) const
{
    const std::shared_ptr<AppDatabase> mine = database();
    return mine && mine == other;
}

std::shared_ptr<BookRepository> LibrarySession::repository() const
{
    return over<BookRepository>(m_database);
}

std::shared_ptr<BookSyncStore> LibrarySession::syncStore() const
{
    return over<BookSyncStore>(m_database);
}

std::shared_ptr<MovementService> LibrarySession::movements() const
{
    return over<MovementService>(m_database);
}

std::shared_ptr<OrganizationUndoService> LibrarySession::organizationUndo() const
{
    return over<OrganizationUndoService>(m_database);
}

std::optional<LibraryBackup> LibrarySession::backup() const
{
    // Passing stillCurrent() also proves that the registry is alive, which the call below relies
    // on.
    if (!m_scope || !stillCurrent())
        return std::nullopt;
    return m_registry->facet<BackupFacet>().serviceFor(database(), *m_scope);
}

} // namespace veltrane
