#pragma once

// The open library as a value: what a view-model takes from its screen
// context when an action starts, and asks after every wait whether that
// library is still the one in use.
//
// The rule for reaching library data from a screen:
// - The database, the active scope and the generation come from a session,
//   never from the registry by hand; "same library?" after a wait is
//   stillCurrent(), never a comparison of one's own.
// - Stateless services (the book repository, the sync store, the movement
//   and organization-undo services) are built on the session where they are
//   needed: they hold nothing but the database, so a fresh one is as good as
//   a shared one, and it keeps the session's database (not whatever is open
//   by the time it runs).
// - Stateful services (caches, locks, controllers, the lookup, feeds and
//   watches) come only from the registry, so every screen shares the one
//   instance.
//
// A session holds the database weakly: a library switch closes the old
// database, and work that still holds a session must not keep it open. Code
// that needs the database across a wait locks it into a local and lets go of
// it before it shows anything.

#include "data/models/library_scope.h"

#include <QPointer>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class BookRepository;
class BookSyncStore;
struct LibraryBackup;
class MovementService;
class OrganizationUndoService;
class ProviderRegistry;

class LibrarySession {
public:
    // No library: never current.
    LibrarySession() = default;
    // The library open in `registry` now (no database while none is open;
    // while the active scope is chosen anew, the last one).
    explicit LibrarySession(ProviderRegistry *registry);

    ProviderRegistry *registry() const;
    // Whether a database was open when the session was taken.
    bool isOpen() const { return m_open; }
    // The session's database; null when there was none or it is gone.
    std::shared_ptr<AppDatabase> database() const { return m_database.lock(); }
    // The active scope when the session was taken; none before the first
    // one settled.
    const std::optional<LibraryScope> &scope() const { return m_scope; }
    // The database entry's computation when the session was taken: a new
    // database (another file, or the same one opened anew) has another.
    quint64 generation() const { return m_generation; }

    // Whether this is still the library in use: the registry is alive, its
    // open database is the very instance the session was taken with (or,
    // for a session taken without one, there still is none), and the active
    // scope, once it has settled, is the session's. A scope being chosen
    // anew (loading) does not end the session by itself: the old library
    // stays open until its database is replaced.
    bool stillCurrent() const;
    // The active scope holds a value now: it is not being chosen anew (a
    // switch or a change of sign-in may be under way) and did not fail.
    // Work that must not go on in such a window asks it beside
    // stillCurrent().
    bool settled() const;
    // Whether both sessions were taken on one database, still open: what
    // one took stays good for the other (a page for a later build).
    bool sameAs(const LibrarySession &other) const;
    // Whether `other` (a database a caller handed down, or one a shared
    // service holds) is the very one the session was taken on; whether that
    // is still the library in use is stillCurrent()'s to say.
    bool holds(const std::shared_ptr<AppDatabase> &other) const;

    // Stateless services on the session's database; null when it is gone.
    // Each holds the database for as long as it lives.
    std::shared_ptr<BookRepository> repository() const;
    std::shared_ptr<BookSyncStore> syncStore() const;
    std::shared_ptr<MovementService> movements() const;
    std::shared_ptr<OrganizationUndoService> organizationUndo() const;
    // The backup service of the session's library, while it is still current
    // (BackupFacet::serviceFor).
    std::optional<LibraryBackup> backup() const;

private:
    QPointer<ProviderRegistry> m_registry;
    std::weak_ptr<AppDatabase> m_database;
    bool m_open = false;
    std::optional<LibraryScope> m_scope;
    quint64 m_generation = 0;
};

} // namespace veltrane
