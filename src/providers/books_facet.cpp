/*
 * Wires the open library's book objects into the provider graph. The database entry feeds the
 * repository, which in turn feeds import, the two lists and the shelf pages; single rows query the
 * database directly, and the cover store follows the database file. Builds read their inputs with
 * watch(), so a library switch travels down these chains. With no database, the services on it are
 * null and the streams have nothing to follow.
 */
#include "providers/books_facet.h"

#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/imports/import_service.h"
#include "data/models/book.h"
#include "data/movements/movement_service.h"
#include "data/reports/export_service.h"
#include "data/sync/sync_controller.h"
#include "providers/library_facet.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"

#include <QCoroTask>
#include <QFileInfo>

namespace veltrane {

namespace {

// A service that refers to its database by reference keeps it alive for as
// long as the service itself lives.
template <typename Service, typename Owner, typename... Args>
std::shared_ptr<Service> makeOver(std::shared_ptr<Owner> owner, Args &&...args)
{
    // The null owner is passed on as a null service, which is how entries further down learn that
    // no database is open.
    if (!owner)
        return nullptr;
    Service *service = new Service(*owner, std::forward<Args>(args)...);
    // The deleter's own copy of owner keeps the database alive. It is let go only after delete s
    // has run, so the service's destructor can still use its reference.
    return std::shared_ptr<Service>(service, [owner](Service *s) { delete s; });
}

// A task that finishes with 0 at once, so the branches without a library return the same type as a
// real count.
QCoro::Task<qint64> noIssues()
{
    co_return 0;
}

QString folderOf(const QString &databaseFile)
{
    // For example, "/srv/library/books.db" gives "/srv/library". A relative path is resolved
    // against the current directory first.
    return QFileInfo(databaseFile).absolutePath();
}

} // namespace

BooksFacet::BooksFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    // Fetched up front because the build functions below capture pointers to these facets'
    // entries.
    LibraryFacet &library = registry.facet<LibraryFacet>();
    SyncFacet &sync = registry.facet<SyncFacet>();
    ProviderGraph &g = graph();
    auto *database = library.databaseProvider();
    auto *file = library.libraryDatabaseFileProvider();
    auto *scope = library.activeLibraryScopeProvider();

    // --- On the open database -----------------------------------------------------------
    m_bookRepository = add(new ServiceEntry<BookRepository>(
        g, QStringLiteral("bookRepositoryProvider"),
        [database](EntryReader &r) { return makeOver<BookRepository>(r.watch(database)); }));

    m_movementService = add(new ServiceEntry<MovementService>(
        g, QStringLiteral("movementServiceProvider"),
        [database](EntryReader &r) { return makeOver<MovementService>(r.watch(database)); }));

    m_coverAssetStore = add(new ServiceEntry<CoverAssetStore>(
        g, QStringLiteral("coverAssetStoreProvider"), [file](EntryReader &r) -> std::shared_ptr<CoverAssetStore> {
            // Every new file value, also one with the same path.
            const auto &path =
                r.watch(file, [file] { return file->state().state() == AsyncState::value; }).valueOrNone();
            // Without a path there is no folder to keep covers in, so the entry holds null.
            if (!path)
                return nullptr;
            return std::make_shared<CoverAssetStore>(folderOf(*path));
        }));

    m_coverRecoveryService = add(new ServiceEntry<CoverRecoveryService>(
        g, QStringLiteral("coverRecoveryServiceProvider"),
        [this, database](EntryReader &r) {
            // The clock calls now() on this facet at each use, so it may be called only while the
            // facet lives.
            return makeOver<CoverRecoveryService>(r.watch(database), CoverRecoveryService::Clock([this] { return now(); }));
        }));

    m_importService = add(new ServiceEntry<ImportService>(
        g, QStringLiteral("importServiceProvider"), [this](EntryReader &r) -> std::shared_ptr<ImportService> {
            // Watching the repository is enough here: a new database rebuilds the repository, and
            // a missing one arrives as a null repository.
            auto repository = r.watch(m_bookRepository);
            return repository ? std::make_shared<ImportService>(repository, options().lookup.openLibraryCoversHost)
                              : nullptr;
        }));

    m_exportService = add(new ServiceEntry<ExportService>(
        g, QStringLiteral("exportServiceProvider"), [](EntryReader &) { return std::make_shared<ExportService>(); }));

    // Re-read whenever a sync starts or ends, and on every library switch.
    auto *controller = sync.syncControllerProvider();
    m_coverIssueCount = add(new TaskEntry<qint64>(
        g, QStringLiteral("coverIssueCountProvider"),
        [this, controller, scope](EntryReader &r) -> std::optional<QCoro::Task<qint64>> {
            // The value is not used; the watch alone makes this build run again. It stands before
            // the early returns so that the dependency is recorded on each path.
            r.watch(controller);
            // On this path the recovery service is not watched at all; the next change of the
            // scope or the controller runs the build again.
            if (r.watch(scope).state() != AsyncState::value)
                return noIssues();
            std::shared_ptr<CoverRecoveryService> service = r.watch(m_coverRecoveryService);
            // A scope with a value does not prove that a database is open, so the service is
            // checked separately.
            if (!service)
                return noIssues();
            // The task holds the job's future only, not the service: a count
            // still running when the library switches must not keep the old
            // database open.
            return service->count();
        }));

    // --- Streams ------------------------------------------------------------------------
    using Books = StreamEntry<QList<Book>>;
    m_library = add(new Books(g, QStringLiteral("libraryProvider"), [this](EntryReader &r) -> std::optional<Books::Followed> {
        auto repository = r.watch(m_bookRepository);
        if (!repository)
            return std::nullopt;
        // The repository travels with its stream as a shared pointer. Its deleter holds the
        // database, so keeping the pair keeps both alive while the list is followed.
        return Books::Followed{repository->watchLibrary(), repository};
    }));

    m_wishlist = add(new Books(g, QStringLiteral("wishlistProvider"), [this](EntryReader &r) -> std::optional<Books::Followed> {
        auto repository = r.watch(m_bookRepository);
        if (!repository)
            return std::nullopt;
        return Books::Followed{repository->watchWishlist(), repository};
    }));

    // --- Families -----------------------------------------------------------------------
    m_bookById = addFamily(new Family<qint64, BookRow>([this, database](const qint64 &id) {
        // The id becomes part of the entry's name: id 42 gives "bookByIdProvider(42)".
        return new BookRow(graph(), QStringLiteral("bookByIdProvider(%1)").arg(id),
                           [database, id](EntryReader &r) -> std::optional<BookRow::Followed> {
                               auto db = r.watch(database);
                               if (!db)
                                   return std::nullopt;
                               // The row is read from the database itself, not through the
                               // repository. The query copies id because the stream can run it
                               // after this build has returned.
                               auto stream = db->watch<std::optional<Book>>(
                                   {QStringLiteral("books")},
                                   [id](Connection &c) { return BooksTable::getById(c, id); });
                               // With no repository in between, the database itself goes along as
                               // the owner of the stream.
                               return BookRow::Followed{std::move(stream), db};
                           });
    }));

    // All pages share one name, unlike the single rows; the query is what tells them apart. It is
    // copied because the factory only receives a reference.
    m_shelfPage = addFamily(new Family<ShelfQuery, Page>([this](const ShelfQuery &query) {
        return new Page(graph(), QStringLiteral("shelfPageProvider"),
                        [this, query](EntryReader &r) -> std::optional<Page::Followed> {
                            auto repository = r.watch(m_bookRepository);
                            if (!repository)
                                return std::nullopt;
                            // Coalescing is added here, so the interval comes from the registry's
                            // options; the two full lists above are followed without it.
                            return Page::Followed{
                                repository->watchShelfPage(query).coalesced(options().shelfPageInterval), repository};
                        });
    }));
}

std::shared_ptr<BookRepository> BooksFacet::bookRepository() const
{
    // Reads the current value without watching it. A repository kept across a library switch still
    // belongs to the old database and holds it open, so ask again rather than store it.
    return m_bookRepository->value();
}

std::shared_ptr<MovementService> BooksFacet::movementService() const
{
    return m_movementService->value();
}

std::shared_ptr<CoverAssetStore> BooksFacet::coverAssetStore() const
{
    return m_coverAssetStore->value();
}

} // namespace veltrane
