// The registry's streams of live data, the protection status and the
// families.

#include "data/books/book_repository.h"
#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/feeds/native_feed_service.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/scan_batch_store.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "data/value/valuation_service.h"
#include "providers/registry_entries.h"
#include "util/json.h"

#include <QCoroTask>

namespace veltrane {

namespace {

// Both parameters are taken by value because the coroutine outlives the call that starts it: its
// frame keeps the store alive and the id valid across the co_await. References could dangle.
QCoro::Task<Json> readProtection(std::shared_ptr<SettingsStore> settings, QString libraryId)
{
    Json record = co_await settings->libraryProtection(libraryId);
    // Anything but an object, null included, is replaced, so that setting a string key below
    // cannot throw on an array or a number. For library "a1" a null record comes back as
    // {"_scopeId":"a1"}.
    if (!record.is_object())
        record = Json::object();
    // Ties the record to the library it was read for; a stored value under this key is
    // overwritten.
    record["_scopeId"] = toStd(libraryId);
    co_return record;
}

// Gives a finished count of zero where there is nothing to count. Returning no task instead would
// leave the entry waiting.
QCoro::Task<qint64> noIssues()
{
    co_return 0;
}

} // namespace

// Runs after the areas that add the database, services, lookup and sync entries, which these
// entries watch. A build that returns nullopt has nothing to follow for now; it runs again when a
// watched entry changes. The families are not added to the owned list: each keeps a factory that
// makes an instance for a key.
void ProviderRegistry::Entries::addLiveData()
{
    ProviderGraph &g = *graph;

    // --- Streams ------------------------------------------------------------------------
    using Books = StreamEntry<QList<Book>>;
    library = add(new Books(g, QStringLiteral("libraryProvider"),
                            [this](EntryReader &r) -> std::optional<Books::Followed> {
        auto repository = r.watch(bookRepository);
        if (!repository)
            return std::nullopt;
        // The stream is paired with the repository it came from, so the source stays alive as long
        // as the stream is followed. The other streams below do the same with their own source.
        return Books::Followed{repository->watchLibrary(), repository};
    }));

    wishlist = add(new Books(g, QStringLiteral("wishlistProvider"),
                             [this](EntryReader &r) -> std::optional<Books::Followed> {
        auto repository = r.watch(bookRepository);
        if (!repository)
            return std::nullopt;
        return Books::Followed{repository->watchWishlist(), repository};
    }));

    seriesBooks = add(new Books(g, QStringLiteral("seriesBooksProvider"),
                                [this](EntryReader &r) -> std::optional<Books::Followed> {
        auto db = r.watch(database);
        if (!db)
            return std::nullopt;
        // This list is followed straight from the database, so the database itself is the source
        // to keep.
        return Books::Followed{db->watchSeriesBooks(), db};
    }));

    using BatchItems = StreamEntry<QList<ScanBatchItem>>;
    scanBatchItems = add(new BatchItems(g, QStringLiteral("scanBatchItemsProvider"),
                                        [this](EntryReader &r) -> std::optional<BatchItems::Followed> {
        auto store = r.watch(scanBatchStore);
        if (!store)
            return std::nullopt;
        return BatchItems::Followed{store->watch(), store};
    }));

    // Re-read whenever the sync controller's state changes.
    protectionStatus = add(new TaskEntry<Json>(
        g, QStringLiteral("protectionStatusProvider"), [this](EntryReader &r) -> std::optional<QCoro::Task<Json>> {
            // The value is not used: the watch only makes this entry depend on the controller.
            // Removing it would stop the re-read after a sync.
            r.watch(syncController);
            const AsyncValue<LibraryScope> &scope = r.watch(activeLibraryScope);
            // Waits for the active library: a failed scope fails this entry.
            if (scope.state() == AsyncState::failure)
                std::rethrow_exception(scope.error());
            // Still loading: no task is started, and the watch on the scope brings the build back
            // once it changes.
            if (scope.state() != AsyncState::value)
                return std::nullopt;
            // The scope is a reference into another entry's state, so the id is copied into the
            // coroutine's parameter before that state can change.
            return readProtection(r.watch(settingsStore), scope.value().id());
        }));

    // Re-read whenever a sync starts or ends, and on every library switch.
    coverIssueCount = add(new TaskEntry<qint64>(
        g, QStringLiteral("coverIssueCountProvider"), [this](EntryReader &r) -> std::optional<QCoro::Task<qint64>> {
            r.watch(syncController);
            const AsyncValue<LibraryScope> &scope = r.watch(activeLibraryScope);
            // Unlike the protection status, a loading or failed scope counts as zero here, so a
            // library that cannot be opened does not show up as an error of this count.
            if (scope.state() != AsyncState::value)
                return noIssues();
            std::shared_ptr<CoverRecoveryService> service = r.watch(coverRecoveryService);
            if (!service)
                return noIssues();
            // The task holds the job's future only, not the service: a count
            // still running when the library switches must not keep the old
            // database open.
            return service->count();
        }));

    // --- Families -----------------------------------------------------------------------
    using BookRow = StreamEntry<std::optional<Book>>;
    // The id arrives by reference and is captured by value, because the inner build runs again
    // after this factory has returned. The other families capture their keys the same way.
    bookById = std::make_unique<Family<qint64, BookRow>>([this](const qint64 &id) {
        return new BookRow(*graph, QStringLiteral("bookByIdProvider(%1)").arg(id),
                           [this, id](EntryReader &r) -> std::optional<BookRow::Followed> {
                               auto db = r.watch(database);
                               if (!db)
                                   return std::nullopt;
                               // The list names the table the query reads. Keep the two in step if
                               // the query is changed to read from another table.
                               auto stream = db->watch<std::optional<Book>>(
                                   {QStringLiteral("books")},
                                   [id](Connection &c) { return BooksTable::getById(c, id); });
                               return BookRow::Followed{std::move(stream), db};
                           });
    });

    using ValueRow = StreamEntry<BookValueState>;
    bookValue = std::make_unique<Family<QString, ValueRow>>([this](const QString &uuid) {
        return new ValueRow(*graph, QStringLiteral("bookValueProvider(%1)").arg(uuid),
                            [this, uuid](EntryReader &r) -> std::optional<ValueRow::Followed> {
                                auto service = r.watch(valuationService);
                                // No valuation service means no value to follow yet; the instance
                                // stays and builds again when the service entry changes.
                                if (!service)
                                    return std::nullopt;
                                return ValueRow::Followed{service->watch(uuid), service};
                            });
    });

    using Lookup = TaskEntry<std::optional<BookInfo>>;
    bookLookup = std::make_unique<Family<QString, Lookup>>([this](const QString &isbn) {
        return new Lookup(*graph, QStringLiteral("bookLookupProvider(%1)").arg(isbn), [this, isbn](EntryReader &r) {
            // Needs no null check, unlike the services bound to a library: the lookup entry's
            // maker returns a service in every case. A new lookup service makes this instance look
            // the ISBN up again.
            std::shared_ptr<BookLookupService> service = r.watch(lookupService);
            return std::optional<QCoro::Task<std::optional<BookInfo>>>(service->lookupByIsbn(isbn));
        });
    });

    using Inbox = StreamEntry<InboxPage>;
    inboxPage = std::make_unique<Family<int, Inbox>>([this](const int &page) {
        return new Inbox(*graph, QStringLiteral("inboxPageProvider(%1)").arg(page),
                         [this, page](EntryReader &r) -> std::optional<Inbox::Followed> {
            auto feeds = r.watch(nativeFeedService);
            if (!feeds)
                return std::nullopt;
            // The page goes to the feed service as given; neither the factory nor this build
            // limits its range.
            return Inbox::Followed{feeds->watchInbox(page), feeds};
        });
    });

    using Page = StreamEntry<ShelfPage>;
    shelfPage = std::make_unique<Family<ShelfQuery, Page>>([this](const ShelfQuery &query) {
        // The name leaves out the query, where the other families put their key in it, so all
        // shelf page instances share one name and cannot be told apart by it.
        return new Page(*graph, QStringLiteral("shelfPageProvider"),
                        [this, query](EntryReader &r) -> std::optional<Page::Followed> {
            auto repository = r.watch(bookRepository);
            if (!repository)
                return std::nullopt;
            return Page::Followed{repository->watchShelfPage(query), repository};
        });
    });
}

} // namespace veltrane
