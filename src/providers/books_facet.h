#pragma once

// The registry's books of the open library: the repository and the services
// on it, the covers, import and export, the live lists and the families of
// single rows and shelf pages.

#include "data/graph/family.h"
#include "data/books/shelf_query.h"
#include "providers/provider_registry.h"

#include <QList>

#include <optional>

namespace veltrane {

struct Book;
class BookRepository;
class CoverAssetStore;
class CoverRecoveryService;
class ExportService;
class ImportService;
class LibraryFacet;
class MovementService;
class ShelfPage;
template <typename T>
class StreamEntry;
template <typename T>
class TaskEntry;

class BooksFacet : public RegistryFacet {
public:
    explicit BooksFacet(ProviderRegistry &registry);

    // On the open database (null while there is none).
    ServiceEntry<BookRepository> *bookRepositoryProvider() const { return m_bookRepository; }
    ServiceEntry<MovementService> *movementServiceProvider() const { return m_movementService; }
    // Rebuilt on every library switch, with the database.
    ServiceEntry<CoverRecoveryService> *coverRecoveryServiceProvider() const { return m_coverRecoveryService; }
    ServiceEntry<ImportService> *importServiceProvider() const { return m_importService; }
    // On the folder that holds the database file; anew for every new file value.
    ServiceEntry<CoverAssetStore> *coverAssetStoreProvider() const { return m_coverAssetStore; }
    // Whole run: no inputs.
    ServiceEntry<ExportService> *exportServiceProvider() const { return m_exportService; }
    // CoverRecoveryService::count() of the open library, read again whenever
    // the sync controller's state changes; 0 while the active library is
    // loading or failed.
    TaskEntry<qint64> *coverIssueCountProvider() const { return m_coverIssueCount; }
    // Live copies of the library list with ownership active, newest first.
    StreamEntry<QList<Book>> *libraryProvider() const { return m_library; }
    StreamEntry<QList<Book>> *wishlistProvider() const { return m_wishlist; }
    // The current values of the service entries (null while no database is open).
    std::shared_ptr<BookRepository> bookRepository() const;
    std::shared_ptr<MovementService> movementService() const;
    std::shared_ptr<CoverAssetStore> coverAssetStore() const;

    // The watched books row with that id, or none (deleted rows included).
    using BookRow = StreamEntry<std::optional<Book>>;
    Family<qint64, BookRow> &bookById() const { return *m_bookById; }
    // BookRepository::watchShelfPage(query), coalesced by the registry's
    // shelfPageInterval.
    using Page = StreamEntry<ShelfPage>;
    Family<ShelfQuery, Page> &shelfPage() const { return *m_shelfPage; }

private:
    ServiceEntry<BookRepository> *m_bookRepository = nullptr;
    ServiceEntry<MovementService> *m_movementService = nullptr;
    ServiceEntry<CoverAssetStore> *m_coverAssetStore = nullptr;
    ServiceEntry<CoverRecoveryService> *m_coverRecoveryService = nullptr;
    ServiceEntry<ImportService> *m_importService = nullptr;
    ServiceEntry<ExportService> *m_exportService = nullptr;
    TaskEntry<qint64> *m_coverIssueCount = nullptr;
    StreamEntry<QList<Book>> *m_library = nullptr;
    StreamEntry<QList<Book>> *m_wishlist = nullptr;
    Family<qint64, BookRow> *m_bookById = nullptr;
    Family<ShelfQuery, Page> *m_shelfPage = nullptr;
};

} // namespace veltrane
