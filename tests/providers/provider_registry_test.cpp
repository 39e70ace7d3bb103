/*
 * Checks the provider registry as one dependency graph: which services are rebuilt when the
 * library, the sign-in state, the server base or the configuration changes, and which must stay
 * the same objects. Each test builds a registry through the shared fixture, waits until a library
 * stands open, keeps pointers or liveness checks from before a change, triggers the change and
 * compares. The work runs on the event loop, so results that arrive later are awaited with
 * waitUntil(), while an assertion without a wait states that the effect is there at once. Further
 * tests cover entries shared by key, the theme mode, the clock, disposal, and a last sweep for
 * reads that no entry watched.
 */
#include "providers/provider_registry.h"

#include "data/api/api_client.h"
#include "data/db/app_database.h"
#include "data/models/book.h"
#include "data/models/book_info.h"
#include "data/models/book_value_state.h"
#include "data/models/library_scope.h"
#include "data/books/shelf_query.h"
#include "data/books/book_repository.h"
#include "data/value/affiliate_service.h"
#include "data/account/auth_controller.h"
#include "data/config/app_config_notifier.h"
#include "data/account/auth_service.h"
#include "data/account/base_url_notifier.h"
#include "data/lookup/book_lookup_service.h"
#include "data/series/collection_service.h"
#include "data/covers/cover_asset_store.h"
#include "data/covers/cover_recovery_service.h"
#include "data/lookup/enrichment_service.h"
#include "data/reports/export_service.h"
#include "data/imports/import_service.h"
#include "data/movements/movement_service.h"
#include "data/feeds/native_feed_service.h"
#include "data/feeds/notification_service.h"
#include "data/config/remote_config_service.h"
#include "data/lookup/scan_batch_store.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "data/sync/sync_service.h"
#include "data/value/valuation_service.h"
#include "data/graph/provider_entries.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/config_facet.h"
#include "providers/family_sizes.h"
#include "providers/feeds_facet.h"
#include "providers/guide_facet.h"
#include "providers/library_facet.h"
#include "providers/lookup_facet.h"
#include "providers/series_facet.h"
#include "providers/settings_facet.h"
#include "providers/sync_facet.h"
#include "providers/theme_facet.h"
#include "providers/value_facet.h"
#include "support/registry_fixture.h"
#include "providers/startup_chain.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/settings/theme_mode_notifier.h"
#include "support/async.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <gtest/gtest.h>

#include <tuple>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// The sign-in test saves its session under this base and derives the expected account scope from
// the same constant, so the id the registry opens and the id the test waits for come from equal
// input.
const QString kBase = QStringLiteral("https://books.example.com/api");

// Both parameters are taken by value because they are copied into the coroutine's frame: the
// database stays referenced and the title stays valid while the job is awaited. A reference could
// dangle once the caller's full expression has ended.
QCoro::Task<qint64> insertBook(std::shared_ptr<AppDatabase> db, QString title)
{
    QFuture<qint64> job = db->insertBook(BooksCompanion::insert(title, BookList::library, true));
    co_return co_await job;
}

// Every test calls make() first, since the helpers below dereference the registry pointer without
// a check. The fixture owns the registry; this class keeps only its address, so after
// fixture.registry.reset() the helpers must not be used until make() has run again.
class RegistryTest : public ::testing::Test {
protected:
    // What shapes the registry has to be in place before this call: values in fixture.secure are
    // read from the start on, and fixture.configure changes the options the registry is built
    // with.
    ProviderRegistry &make()
    {
        ProviderRegistry &r = fixture.make();
        registry = &r;
        return r;
    }

    // Open on `id`: the scope and the file stand and belong together, and the
    // database is the one of that file.
    bool openOn(const QString &id) const
    {
        const auto &scope = registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        const auto &file = registry->facet<LibraryFacet>().libraryDatabaseFileProvider()->state();
        // The order of the terms matters. value() is read only after the state is known to be a
        // value, and database() is tested for null before file() is asked. A loading scope that
        // still offers its previous value does not count as open. For a file in a folder named
        // local-v1, dirName() gives "local-v1", so during a switch a new scope beside the old file
        // fails the comparison and a wait goes on.
        return scope.state() == AsyncState::value && scope.value().id() == id && file.state() == AsyncState::value
               && QFileInfo(file.value()).absoluteDir().dirName() == id && registry->facet<LibraryFacet>().database()
               && registry->facet<LibraryFacet>().database()->file() == file.value();
    }

    // Everything the registry offers that belongs to one library.
    struct LibraryBound {
        // The snapshot holds strong references on purpose. A service kept here cannot be freed and
        // have its address taken by its replacement, so unequal pointers after a switch really
        // mean a new object. It also lets a test ask the old database whether it was closed.
        std::shared_ptr<AppDatabase> database;
        std::shared_ptr<BookRepository> repository;
        std::shared_ptr<MovementService> movements;
        std::shared_ptr<CoverAssetStore> covers;
        std::shared_ptr<ScanBatchStore> scanBatch;
        std::shared_ptr<NotificationService> notifications;
        std::shared_ptr<NativeFeedService> feed;
        std::shared_ptr<ImportService> import;
        std::shared_ptr<SyncService> sync;
        std::shared_ptr<CollectionService> collection;
        std::shared_ptr<ValuationService> valuation;
        std::shared_ptr<EnrichmentService> enrichment;
        std::shared_ptr<CoverRecoveryService> coverRecovery;
    };
    LibraryBound libraryBound() const
    {
        ProviderRegistry &r = *registry;
        // The list fills the aggregate by position, so a new field in LibraryBound needs its entry
        // at the same place here. Reading value() takes what the registry offers at this moment,
        // so the snapshot is consistent only when taken after openOn() has become true.
        return {r.facet<LibraryFacet>().database(),
                r.facet<BooksFacet>().bookRepository(),
                r.facet<BooksFacet>().movementService(),
                r.facet<BooksFacet>().coverAssetStore(),
                r.facet<LookupFacet>().scanBatchStoreProvider()->value(),
                r.facet<FeedsFacet>().notificationServiceProvider()->value(),
                r.facet<FeedsFacet>().nativeFeedServiceProvider()->value(),
                r.facet<BooksFacet>().importServiceProvider()->value(),
                r.facet<SyncFacet>().syncServiceProvider()->value(),
                r.facet<SeriesFacet>().collectionServiceProvider()->value(),
                r.facet<ValueFacet>().valuationServiceProvider()->value(),
                r.facet<LookupFacet>().enrichmentServiceProvider()->value(),
                r.facet<BooksFacet>().coverRecoveryServiceProvider()->value()};
    }
    // Everything that lives for the whole run or follows the server or the
    // configuration, not the library.
    struct WholeRun {
        std::shared_ptr<SettingsStore> settings;
        std::shared_ptr<ApiClient> api;
        std::shared_ptr<AuthService> auth;
        std::shared_ptr<ExportService> exporter;
        std::shared_ptr<RemoteConfigService> remoteConfig;
        std::shared_ptr<BookLookupService> lookup;
        std::shared_ptr<AffiliateService> affiliate;
        // These are plain addresses that the snapshot does not keep alive. They serve to show that
        // the same object is still in use, and must not be followed after the registry is gone.
        AuthController *authController;
        SyncController *syncController;
        ThemeModeNotifier *theme;
        // The comparison goes member by member and compares pointers, not contents. One rebuilt
        // service is enough to make two snapshots unequal, even if the new one is configured just
        // like the old.
        bool operator==(const WholeRun &) const = default;
    };
    WholeRun wholeRun() const
    {
        ProviderRegistry &r = *registry;
        // Filled by position like LibraryBound. The shared pointers of an earlier snapshot stay
        // alive during the comparison, which rules out a match through a reused address.
        return {r.facet<SettingsFacet>().settingsStore(),
                r.facet<AccountFacet>().apiClientProvider()->value(),
                r.facet<AccountFacet>().authServiceProvider()->value(),
                r.facet<BooksFacet>().exportServiceProvider()->value(),
                r.facet<ConfigFacet>().remoteConfigServiceProvider()->value(),
                r.facet<LookupFacet>().lookupServiceProvider()->value(),
                r.facet<ConfigFacet>().affiliateServiceProvider()->value(),
                r.facet<AccountFacet>().authController(),
                r.facet<SyncFacet>().syncController(),
                r.facet<ThemeFacet>().themeModeNotifier()};
    }

    test::RegistryFixture fixture;
    // Null until make() has run, and set anew by each further make(). It does not follow the
    // fixture when the registry is reset.
    ProviderRegistry *registry = nullptr;
};

} // namespace

// Takes both snapshots on the local library, switches to the recovered one and back, and checks
// the two sides of the border: everything in LibraryBound must belong to the new database,
// everything in WholeRun must be the same object as before. A service added to the registry
// belongs in one of the two structs, or this test does not cover it.
TEST_F(RegistryTest, ALibrarySwitchRebuildsExactlyTheLibraryBoundServices)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    const LibraryBound before = libraryBound();
    const WholeRun run = wholeRun();
    ASSERT_TRUE(before.database && before.repository && before.sync && before.valuation && before.enrichment);
    // The repository hands out a reference, so the addresses are compared: it must work on this
    // very database object, not on a second one opened on the same file.
    EXPECT_EQ(&before.repository->database(), before.database.get());
    EXPECT_EQ(before.covers->folder(), QFileInfo(before.database->file()).absolutePath());
    EXPECT_EQ(before.sync->scope().id(), QStringLiteral("local-v1"));
    // The checks are taken while the services are current. The snapshot keeps those services alive
    // through the switch, so a false answer later cannot come from their destruction; it has to
    // come from the registry having replaced them.
    const StillAliveCheck oldSync = before.sync->stillAlive();
    const StillAliveCheck oldValuation = before.valuation->stillAlive();
    const StillAliveCheck oldEnrichment = before.enrichment->stillAlive();
    const StillAliveCheck oldCollection = before.collection->stillAlive();
    ASSERT_TRUE(oldSync() && oldValuation() && oldEnrichment() && oldCollection());

    // Setting the selection only starts the switch. Scope, file and database follow through the
    // event loop, so the second snapshot has to wait for openOn() or it could mix objects of both
    // libraries.
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("recovered-v1")); }));
    const LibraryBound after = libraryBound();

    // The test still holds a reference to the old database here, so this shows that the switch
    // closes it outright and does not leave that to the last owner letting go.
    EXPECT_TRUE(before.database->isClosed());
    EXPECT_FALSE(after.database->isClosed());
    EXPECT_EQ(QFileInfo(after.database->file()).absoluteDir().dirName(), QStringLiteral("recovered-v1"));
    EXPECT_NE(after.repository, before.repository);
    EXPECT_EQ(&after.repository->database(), after.database.get());
    EXPECT_NE(after.movements, before.movements);
    EXPECT_NE(after.covers, before.covers);
    EXPECT_EQ(after.covers->folder(), QFileInfo(after.database->file()).absolutePath());
    EXPECT_NE(after.scanBatch, before.scanBatch);
    // From here on each service is asked which database, repository or scope it works with. Being
    // a new object is not enough: one rebuilt too early could still point at the old library.
    EXPECT_EQ(after.scanBatch->database(), after.database);
    EXPECT_EQ(after.notifications->database(), after.database);
    EXPECT_EQ(after.feed->database(), after.database);
    EXPECT_EQ(after.import->repository(), after.repository);
    EXPECT_EQ(after.sync->database(), after.database);
    EXPECT_EQ(after.sync->scope().id(), QStringLiteral("recovered-v1"));
    EXPECT_EQ(after.collection->scope().id(), QStringLiteral("recovered-v1"));
    EXPECT_EQ(after.valuation->database(), after.database);
    EXPECT_EQ(after.enrichment->database(), after.database);
    EXPECT_EQ(&after.coverRecovery->database(), after.database.get());

    // The old services' checks are false for good, the new ones' true.
    EXPECT_FALSE(oldSync());
    EXPECT_FALSE(oldValuation());
    EXPECT_FALSE(oldEnrichment());
    EXPECT_FALSE(oldCollection());
    EXPECT_TRUE(after.sync->stillAlive()());
    EXPECT_TRUE(after.valuation->stillAlive()());
    // Going back reaches the same library id a second time. The first services' checks stay false
    // all the same, because a check stands for one build of a service and not for a library, and
    // the services of the recovered library now fail theirs as well.
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    EXPECT_FALSE(oldSync());
    EXPECT_FALSE(after.sync->stillAlive()());

    // Nothing of the whole run was rebuilt.
    EXPECT_TRUE(wholeRun() == run);
}

// The active scope depends on the sign-in state, so each change there makes it compute again. When
// the outcome is the same library, the open database and its repository must survive, or running
// work would lose its connection for nothing.
TEST_F(RegistryTest, ASignInChangeThatKeepsTheLibraryKeepsTheDatabase)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    const auto database = registry->facet<LibraryFacet>().database();
    const auto repository = registry->facet<BooksFacet>().bookRepository();
    const auto covers = registry->facet<BooksFacet>().coverAssetStore();

    // Stands in for a sign-in check under way. The assertions below follow without a wait, so the
    // scope has to turn to loading within this call while keeping its previous value.
    registry->facet<AccountFacet>().authController()->publish(AuthController::State::loading());
    // While the scope recomputes it still offers the local library.
    ASSERT_TRUE(registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().isLoading());
    ASSERT_TRUE(registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().hasValue());
    EXPECT_EQ(registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().value().id(), QStringLiteral("local-v1"));
    // A settled state without a session, that is, signed out. The scope resolves to the local
    // library again, the same id as before the change.
    registry->facet<AccountFacet>().authController()->publish(AuthController::State::data(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));

    EXPECT_EQ(registry->facet<LibraryFacet>().database(), database);
    EXPECT_FALSE(database->isClosed());
    EXPECT_EQ(registry->facet<BooksFacet>().bookRepository(), repository);
    // The cover store follows every new file value, even with the same path.
    EXPECT_NE(registry->facet<BooksFacet>().coverAssetStore(), covers);
    // The store is a new object but must point at the same folder, so covers saved before the
    // change are still found.
    EXPECT_EQ(registry->facet<BooksFacet>().coverAssetStore()->folder(), covers->folder());
}

// A reader of the library list should keep showing the old list during a switch and not flash
// empty. The test records each change signal with the state and the number of books on offer at
// that moment.
TEST_F(RegistryTest, StreamsKeepThePreviousValueWhileTheLibrarySwitches)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    auto *library = registry->facet<BooksFacet>().libraryProvider();
    ASSERT_TRUE(waitUntil([&] { return library->state().state() == AsyncState::value; }));
    EXPECT_TRUE(library->state().value().isEmpty());
    // One book in the local library tells the two lists apart by size: 1 is the old library's
    // copy, 0 the recovered library's own list.
    runTask(insertBook(registry->facet<LibraryFacet>().database(), QStringLiteral("Dune")));
    ASSERT_TRUE(waitUntil([&] { return library->state().hasValue() && library->state().value().size() == 1; }));

    QList<AsyncState> states;
    QList<qsizetype> offered;
    // Connected only after the inserted book has arrived, so the first record belongs to the
    // switch. A size of -1 marks a moment with no value at all, which cannot be confused with an
    // empty list of size 0.
    QObject::connect(library, &ProviderNode::changed, [&] {
        states << library->state().state();
        offered << (library->state().hasValue() ? library->state().value().size() : -1);
    });
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("recovered-v1")); }));
    // An open database does not mean its list has been read yet, so the list's own state is
    // awaited separately. Without this the last record could still be the loading one.
    ASSERT_TRUE(waitUntil([&] { return library->state().state() == AsyncState::value; }));

    // Loading with the local library's copy, then the recovered library's
    // (empty) list; never nothing in between.
    ASSERT_GE(states.size(), 2);
    EXPECT_EQ(states.first(), AsyncState::loading);
    EXPECT_EQ(offered.first(), 1);
    EXPECT_FALSE(offered.contains(-1));
    EXPECT_EQ(states.last(), AsyncState::value);
    EXPECT_EQ(offered.last(), 0);
}

TEST_F(RegistryTest, BookByIdReadersShareOneWatchPerIdAndDroppedOnesGo)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    const qint64 dune = runTask(insertBook(registry->facet<LibraryFacet>().database(), QStringLiteral("Dune")));
    const qint64 emma = runTask(insertBook(registry->facet<LibraryFacet>().database(), QStringLiteral("Emma")));

    // Three handles, but two ids: the first two share the entry for one book, so the family holds
    // 2 entries and not 3. An entry lives as long as some handle refers to it.
    auto first = registry->facet<BooksFacet>().bookById().get(dune);
    auto second = registry->facet<BooksFacet>().bookById().get(dune);
    auto other = registry->facet<BooksFacet>().bookById().get(emma);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_EQ(familySizes(*registry).bookById, 2);

    ASSERT_TRUE(waitUntil([&] { return first->state().state() == AsyncState::value; }));
    ASSERT_TRUE(first->state().value().has_value());
    EXPECT_EQ(first->state().value()->title, QStringLiteral("Dune"));
    ASSERT_TRUE(waitUntil([&] { return other->state().state() == AsyncState::value; }));
    EXPECT_EQ(other->state().value()->title, QStringLiteral("Emma"));

    // A missing id is a value of none, not a failure.
    auto missing = registry->facet<BooksFacet>().bookById().get(9999);
    ASSERT_TRUE(waitUntil([&] { return missing->state().state() == AsyncState::value; }));
    EXPECT_FALSE(missing->state().value().has_value());

    // Readers that let go drop the instance: it stops following writes.
    QPointer<ProviderNode> dropped = other.get();
    int droppedChanges = 0;
    QObject::connect(other.get(), &ProviderNode::changed, [&] { ++droppedChanges; });
    other.reset();
    missing.reset();
    // Before the two resets the family held three ids: both books and 9999. The count falls to 1
    // at once, while the object behind it may be deleted a little later, which is why its end is
    // awaited on the next line.
    EXPECT_EQ(familySizes(*registry).bookById, 1);
    ASSERT_TRUE(waitUntil([&] { return dropped.isNull(); }));
    int heldChanges = 0;
    QObject::connect(first.get(), &ProviderNode::changed, [&] { ++heldChanges; });
    // The write adds a different book, yet the held entry must signal a change, since its watch
    // reads again after writes to the library. That signal also proves the write was announced,
    // which gives the zero count for the dropped entry its meaning.
    runTask(insertBook(registry->facet<LibraryFacet>().database(), QStringLiteral("Persuasion")));
    ASSERT_TRUE(waitUntil([&] { return heldChanges > 0; }));
    EXPECT_EQ(droppedChanges, 0);

    // A held instance follows the library switch: the id now names nothing.
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("recovered-v1")); }));
    ASSERT_TRUE(waitUntil(
        [&] { return first->state().state() == AsyncState::value && !first->state().value().has_value(); }));
}

// The family is keyed by the query, so what counts as equal decides who shares a page entry. Three
// handles give 2 entries: the two title queries fall together in spite of their page sizes, the
// wishlist query stands alone.
TEST_F(RegistryTest, ShelfPagesAreSharedByEqualQueries)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    ShelfQuery::Fields byTitle;
    byTitle.sort = QStringLiteral("titleAsc");
    ShelfQuery::Fields sameButPaged = byTitle;
    sameButPaged.pageSize = 20; // not part of the query's equality
    ShelfQuery::Fields wishlist;
    wishlist.list = BookList::wishlist;

    auto a = registry->facet<BooksFacet>().shelfPage().get(ShelfQuery(byTitle));
    auto b = registry->facet<BooksFacet>().shelfPage().get(ShelfQuery(sameButPaged));
    auto c = registry->facet<BooksFacet>().shelfPage().get(ShelfQuery(wishlist));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(familySizes(*registry).shelfPage, 2);
    ASSERT_TRUE(waitUntil([&] { return a->state().state() == AsyncState::value; }));
    // The first two handles refer to one entry, so both have to go before it is dropped. With the
    // wishlist handle released too, the family is back at 0 and keeps nothing for queries that
    // nobody reads.
    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(familySizes(*registry).shelfPage, 0);
}

TEST_F(RegistryTest, LookupsAndValuesAreFamiliesToo)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    auto lookup = registry->facet<LookupFacet>().bookLookup().get(QStringLiteral("9780441013593"));
    // The second handle is a temporary that ends with this statement; the entry lives on through
    // the first one. The ISBN text is the key, so equal text gives the same entry.
    EXPECT_EQ(lookup.get(), registry->facet<LookupFacet>().bookLookup().get(QStringLiteral("9780441013593")).get());
    ASSERT_TRUE(waitUntil([&] { return lookup->state().state() == AsyncState::value; }));
    EXPECT_FALSE(lookup->state().value().has_value());

    const qint64 id = runTask(insertBook(registry->facet<LibraryFacet>().database(), QStringLiteral("Dune")));
    // The lambda is a coroutine, and captures would live in the closure object, not in the
    // coroutine's frame. Database and id are therefore passed as parameters, which the frame
    // copies. The same form is used wherever a test reads a book back.
    const auto book = runTask([](std::shared_ptr<AppDatabase> db, qint64 id) -> QCoro::Task<std::optional<Book>> {
        QFuture<std::optional<Book>> job = db->getById(id);
        co_return co_await job;
    }(registry->facet<LibraryFacet>().database(), id));
    ASSERT_TRUE(book.has_value());
    // Values are keyed by the book's uuid and not by its row id, which is why the inserted book is
    // read back first.
    auto value = registry->facet<ValueFacet>().bookValue().get(book->uuid);
    ASSERT_TRUE(waitUntil([&] { return value->state().state() == AsyncState::value; }));
    // A book without a valuation still settles as a value, with a status that says so. Readers
    // have no failure to handle in this case.
    EXPECT_EQ(value->state().value().status(), QStringLiteral("unavailable"));
    EXPECT_EQ(familySizes(*registry).bookValue, 1);
}

// Two pages are held from the start, and both must follow each later write to the inbox, including
// the one that asked for a page beyond the end.
TEST_F(RegistryTest, InboxPagesAreAFamilyThatFollowsTheInbox)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    auto first = registry->facet<FeedsFacet>().inboxPage().get(0);
    EXPECT_EQ(first.get(), registry->facet<FeedsFacet>().inboxPage().get(0).get());
    auto far = registry->facet<FeedsFacet>().inboxPage().get(7);
    EXPECT_NE(first.get(), far.get());
    EXPECT_EQ(familySizes(*registry).inboxPage, 2);
    ASSERT_TRUE(waitUntil([&] { return first->state().state() == AsyncState::value; }));
    EXPECT_EQ(first->state().value().total, 0);

    auto notifications = registry->facet<FeedsFacet>().notificationServiceProvider()->value();
    // The nested braces build an object whose "notifications" member is an array with a single
    // record. Storing it is what makes the held pages change: 0 unread before, 1 after.
    runTask(notifications->persistPage(
        Json{{"notifications", {{{"id", "n1"}, {"revision", 1}, {"createdAt", 5}, {"type", "price_drop"}}}}}));
    ASSERT_TRUE(waitUntil([&] { return first->state().hasValue() && first->state().value().unread == 1; }));
    runTask(notifications->markRead(QStringLiteral("n1")));
    ASSERT_TRUE(waitUntil([&] { return first->state().hasValue() && first->state().value().unread == 0; }));
    // Reading a notification does not remove it, so the total stays 1 while the unread count goes
    // back to 0. The handle was asked for page 7, but with one record its value reports page 0:
    // the page in the value is the one shown, while the key of the entry stays 7.
    ASSERT_TRUE(waitUntil([&] { return far->state().hasValue() && far->state().value().total == 1; }));
    EXPECT_EQ(far->state().value().page, 0);

    first.reset();
    far.reset();
    EXPECT_EQ(familySizes(*registry).inboxPage, 0);
}

// The count does not follow the attempt by itself; it is read again when the sync state changes or
// another library opens. The test goes from 0 to 1 by the first route and back to 0 by the second.
TEST_F(RegistryTest, TheCoverIssueCountIsReadAgainWithTheSyncStateAndTheLibrary)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    auto *count = registry->facet<BooksFacet>().coverIssueCountProvider();
    ASSERT_TRUE(waitUntil([&] { return count->state().state() == AsyncState::value; }));
    EXPECT_EQ(count->state().value(), 0);

    const qint64 id = runTask(insertBook(registry->facet<LibraryFacet>().database(), QStringLiteral("Dune")));
    const auto book = runTask([](std::shared_ptr<AppDatabase> db, qint64 id) -> QCoro::Task<std::optional<Book>> {
        QFuture<std::optional<Book>> job = db->getById(id);
        co_return co_await job;
    }(registry->facet<LibraryFacet>().database(), id));
    // The attempt leaves a cover issue on the new book, which the count does not show until it has
    // a reason to read again.
    runTask(registry->facet<BooksFacet>().coverRecoveryServiceProvider()->value()->attempt(book->uuid, CoverTransferDirection::upload));
    // Sync passes write issues: the sync state's next change reads them.
    emit registry->facet<SyncFacet>().syncControllerProvider()->holder()->stateChanged();
    ASSERT_TRUE(waitUntil([&] { return count->state().state() == AsyncState::value && count->state().value() == 1; }));

    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("recovered-v1")); }));
    // The issue belongs to a book in the local library, so the recovered one counts 0. State and
    // number are tested together, since the old 1 can still be on offer while the count is
    // loading.
    ASSERT_TRUE(waitUntil([&] { return count->state().state() == AsyncState::value && count->state().value() == 0; }));
}

namespace {
// A number the library file holds, read on the database's own thread.
QCoro::Task<std::optional<qint64>> storedNumber(std::shared_ptr<AppDatabase> db, std::string sql)
{
    // The query text is captured by copy because the job runs later on another thread. The
    // connection is used only inside the job, and just the number comes back.
    QFuture<std::optional<qint64>> job = db->run([sql](Connection &c) { return c.queryInt64(sql); });
    co_return co_await job;
}
} // namespace

TEST_F(RegistryTest, TheLibraryServicesStampWithTheRegistrysClock)
{
    // Years from today: a stamp taken from the system's clock cannot match.
    const qint64 clockMs = QDateTime(QDate(2001, 2, 3), QTime(4, 5), Qt::UTC).toMSecsSinceEpoch();
    // Has to be set before make(), which is when the registry gets its options. The moment chosen
    // is 2001-02-03 04:05 UTC, 981173100000 in milliseconds, and both stamps read below must equal
    // it exactly.
    fixture.configure = [clockMs](ProviderRegistry::Options &o) {
        o.clock = [clockMs] { return QDateTime::fromMSecsSinceEpoch(clockMs, Qt::UTC); };
    };
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    const std::shared_ptr<AppDatabase> db = registry->facet<LibraryFacet>().database();

    auto notifications = registry->facet<FeedsFacet>().notificationServiceProvider()->value();
    runTask(notifications->persistPage(
        Json{{"notifications", {{{"id", "n1"}, {"revision", 1}, {"createdAt", 5}, {"type", "price_drop"}}}}}));
    runTask(notifications->markRead(QStringLiteral("n1")));
    // The stored record is JSON, and its readAt was written by markRead(), apart from the
    // createdAt of 5 that came with the notification. The query gives an optional, which is
    // unequal to the number when empty, so a missing stamp fails as well.
    EXPECT_EQ(runTask(storedNumber(db, "SELECT record ->> '$.readAt' FROM notification_inbox WHERE id = 'n1'")),
              clockMs);

    const qint64 id = runTask(insertBook(db, QStringLiteral("Dune")));
    // The inner task runs to its end first, since its uuid is an argument of the attempt. The book
    // was inserted just above, so the result is followed without a test for none.
    runTask(registry->facet<BooksFacet>().coverRecoveryServiceProvider()->value()->attempt(
        runTask([](std::shared_ptr<AppDatabase> db, qint64 id) -> QCoro::Task<QString> {
            QFuture<std::optional<Book>> job = db->getById(id);
            co_return (co_await job)->uuid;
        }(db, id)),
        CoverTransferDirection::upload));
    // There is one book, so the maximum is its own stamp. The aggregate gives a single row in any
    // case and skips entries without an attempt.
    EXPECT_EQ(runTask(storedNumber(db, "SELECT max(record ->> '$.coverIssue.attemptAtMs') FROM book_extensions")),
              clockMs);
}

// The mode has to be known before the storage has answered, so the registry starts dark and
// corrects itself once the stored text arrives. Each row builds a registry of its own, because the
// stored mode is read at the start.
TEST_F(RegistryTest, ThemeModeIsDarkAtStartThenTheStoredOne)
{
    struct Case {
        const char *stored;
        ThemeMode expected;
    };
    // The last two rows are the edge cases. A text that names no mode, such as "sepia", gives the
    // system mode, while nothing stored leaves the dark mode of the start.
    const Case cases[] = {{"light", ThemeMode::light}, {"system", ThemeMode::system}, {"dark", ThemeMode::dark},
                          {"sepia", ThemeMode::system}, {nullptr, ThemeMode::dark}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "nothing stored");
        fixture.secure->values().clear();
        if (c.stored)
            fixture.secure->values().insert(QStringLiteral("themeMode"), QString::fromLatin1(c.stored));
        make();
        EXPECT_EQ(registry->facet<ThemeFacet>().themeMode(), ThemeMode::dark);
        ASSERT_TRUE(waitUntil([&] { return fixture.secure->readCount() > 0 && registry->facet<ThemeFacet>().themeMode() == c.expected; }));
        // Remaining events are run and the mode is read once more, so a later change away from the
        // expected mode would show. This matters for the rows that expect dark, where the mode is
        // right from the first moment.
        settleEvents();
        EXPECT_EQ(registry->facet<ThemeFacet>().themeMode(), c.expected);
        // Ends this row's registry before the next one clears the shared storage. The member
        // pointer is stale from here until the next make() sets it.
        fixture.registry.reset();
    }
}

TEST_F(RegistryTest, SettingTheThemePublishesAtOnceAndAChoiceBeatsALateStoredMode)
{
    // Three different modes are in play: dark at the start, light in storage and system as the
    // choice. Whichever shows in the end tells which source won.
    fixture.secure->values().insert(QStringLiteral("themeMode"), QStringLiteral("light"));
    make();
    int changes = 0;
    QObject::connect(registry->facet<ThemeFacet>().themeModeNotifier(), &ThemeModeNotifier::modeChanged, [&] { ++changes; });

    // Chosen before the stored mode arrived: published before any write.
    const int writes = fixture.secure->writeCount();
    registry->facet<ThemeFacet>().setThemeMode(ThemeMode::system);
    EXPECT_EQ(registry->facet<ThemeFacet>().themeMode(), ThemeMode::system);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(fixture.secure->writeCount(), writes);

    ASSERT_TRUE(waitUntil([&] { return fixture.secure->values().value(QStringLiteral("themeMode")) == "system"; }));
    settleEvents();
    // The stored "light" read at start never overrode the choice.
    EXPECT_EQ(registry->facet<ThemeFacet>().themeMode(), ThemeMode::system);
    // Still one change: the stored mode that arrived late was dropped without a signal, so nothing
    // watching the notifier saw it even briefly.
    EXPECT_EQ(changes, 1);

    // A failed write shows the mode, then the one still stored again: a
    // mode that is not stored would be gone at the next start.
    fixture.secure->failWrites(1);
    registry->facet<ThemeFacet>().setThemeMode(ThemeMode::light);
    EXPECT_EQ(registry->facet<ThemeFacet>().themeMode(), ThemeMode::light);
    settleEvents();
    EXPECT_EQ(registry->facet<ThemeFacet>().themeMode(), ThemeMode::system);
    EXPECT_EQ(fixture.secure->values().value(QStringLiteral("themeMode")), QStringLiteral("system"));
}

// A refusal can arrive late, after the user has signed in again, and must not throw out the new
// session. The hook therefore receives the token the refused request carried, and only a match
// with the current one ends the session.
TEST_F(RegistryTest, TheUnauthorisedHookClearsOnlyTheSessionThatCarriedTheToken)
{
    // The session is written through a separate store on the same storage before the registry
    // exists, so the registry finds it at the start and opens signed in. The temporary store lives
    // until the whole statement, and so the task, has ended.
    runTask(SettingsStore(fixture.secure)
                .saveSession(kBase, QStringLiteral("reader@example.com"), QStringLiteral("token-now"), 42));
    make();
    const QString account = LibraryScope::account(kBase, 42).id();
    ASSERT_TRUE(waitUntil([&] { return openOn(account); }));
    AuthController *auth = registry->facet<AccountFacet>().authController();
    ASSERT_TRUE(auth->session().has_value());
    int authChanges = 0;
    QObject::connect(auth, &AuthController::stateChanged, [&] { ++authChanges; });
    const auto hook = registry->facet<AccountFacet>().apiClientProvider()->value()->unauthorizedHook();

    // A refusal of an older token, or of a request without one: nothing changes.
    runTask(hook(QStringLiteral("token-before")));
    runTask(hook(std::nullopt));
    // Gives any delayed effect of the two calls time to show. Without it the assertions that
    // nothing changed could pass simply by being too early.
    settleEvents();
    EXPECT_EQ(authChanges, 0);
    EXPECT_TRUE(auth->session().has_value());
    EXPECT_TRUE(runTask(registry->facet<SettingsFacet>().settingsStore()->session()).has_value());
    EXPECT_TRUE(openOn(account));

    // The current token refused: the session goes and the local library opens.
    runTask(hook(QStringLiteral("token-now")));
    // The stored session is already gone when the hook's task has ended, so no wait is needed.
    // Both places have to be cleared: a session left in storage would sign the user in again at
    // the next start.
    EXPECT_FALSE(runTask(registry->facet<SettingsFacet>().settingsStore()->session()).has_value());
    EXPECT_EQ(authChanges, 1);
    // The outcome is a settled state without a session, in a single change. Signing out this way
    // is not shown as an error or as a further loading phase.
    EXPECT_EQ(auth->state().state(), AsyncState::value);
    EXPECT_FALSE(auth->session().has_value());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
}

// The server base sits above the client, and the client above the services that use it, so one
// change must carry through all of them. What does not talk through the client has to stay as it
// was, above all the open database.
TEST_F(RegistryTest, ANewServerBaseRebuildsTheClientAndItsServicesButNotTheSignInState)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    const auto api = registry->facet<AccountFacet>().apiClientProvider()->value();
    const auto authService = registry->facet<AccountFacet>().authServiceProvider()->value();
    AuthController *auth = registry->facet<AccountFacet>().authController();
    const auto database = registry->facet<LibraryFacet>().database();
    const auto repository = registry->facet<BooksFacet>().bookRepository();
    const auto lookup = registry->facet<LookupFacet>().lookupServiceProvider()->value();
    // The services come from temporaries here, and the test keeps no reference to them. A check
    // must therefore stay callable after its service may be gone, and answer false.
    const StillAliveCheck oldSync = registry->facet<SyncFacet>().syncServiceProvider()->value()->stillAlive();
    const StillAliveCheck oldCollection = registry->facet<SeriesFacet>().collectionServiceProvider()->value()->stillAlive();
    const StillAliveCheck oldValuation = registry->facet<ValueFacet>().valuationServiceProvider()->value()->stillAlive();

    runTask(registry->facet<AccountFacet>().baseUrlProvider()->holder()->set(QStringLiteral("https://shelf.example.org")));
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));

    const auto newApi = registry->facet<AccountFacet>().apiClientProvider()->value();
    EXPECT_NE(newApi, api);
    EXPECT_TRUE(newApi->baseUrl().startsWith(QStringLiteral("https://shelf.example.org")))
        << newApi->baseUrl().toStdString();
    // A new service alone proves little; it must also hold the new client. One built before the
    // client was replaced would go on calling the old server.
    EXPECT_EQ(registry->facet<AccountFacet>().authServiceProvider()->value()->apiClient(), newApi);
    EXPECT_NE(registry->facet<AccountFacet>().authServiceProvider()->value(), authService);
    EXPECT_EQ(registry->facet<SyncFacet>().syncServiceProvider()->value()->apiClient(), newApi);
    EXPECT_EQ(registry->facet<SeriesFacet>().collectionServiceProvider()->value()->apiClient(), newApi);
    EXPECT_FALSE(oldSync());
    EXPECT_FALSE(oldCollection());
    EXPECT_FALSE(oldValuation());
    // The sign-in state, the open library and what follows the configuration stay.
    EXPECT_EQ(registry->facet<AccountFacet>().authController(), auth);
    EXPECT_EQ(registry->facet<LibraryFacet>().database(), database);
    EXPECT_FALSE(database->isClosed());
    EXPECT_EQ(registry->facet<BooksFacet>().bookRepository(), repository);
    EXPECT_EQ(registry->facet<LookupFacet>().lookupServiceProvider()->value(), lookup);
    EXPECT_FALSE(lookup->isDisposed());
}

// The lookup depends on the configuration, and the enrichment and the lookup entries depend on the
// lookup. The test follows the change down that chain and checks that client and database, which
// stand beside it, do not move.
TEST_F(RegistryTest, APublishedConfigurationRebuildsTheLookupAndWhatHangsOnIt)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    const auto lookup = registry->facet<LookupFacet>().lookupServiceProvider()->value();
    const auto affiliate = registry->facet<ConfigFacet>().affiliateServiceProvider()->value();
    const auto enrichment = registry->facet<LookupFacet>().enrichmentServiceProvider()->value();
    const StillAliveCheck oldEnrichment = enrichment->stillAlive();
    const auto api = registry->facet<AccountFacet>().apiClientProvider()->value();
    const auto database = registry->facet<LibraryFacet>().database();
    auto isbn = registry->facet<LookupFacet>().bookLookup().get(QStringLiteral("9780441013593"));
    ASSERT_TRUE(waitUntil([&] { return isbn->state().state() == AsyncState::value; }));
    // The number grows with each run of the entry. It is needed because the answer may well be the
    // same before and after, so the value could not show that the lookup ran again.
    const quint64 lookupRuns = isbn->computation();

    // The configuration holder announces a new value (as after its fetch).
    emit registry->facet<ConfigFacet>().appConfigProvider()->holder()->valueChanged();

    const auto newLookup = registry->facet<LookupFacet>().lookupServiceProvider()->value();
    EXPECT_NE(newLookup, lookup);
    // The test still holds the old lookup, so it was disposed by the rebuild itself and not by its
    // last owner. Someone who kept it can ask isDisposed() and must fetch the new one.
    EXPECT_TRUE(lookup->isDisposed());
    EXPECT_FALSE(newLookup->isDisposed());
    EXPECT_NE(registry->facet<ConfigFacet>().affiliateServiceProvider()->value(), affiliate);
    EXPECT_EQ(registry->facet<LookupFacet>().enrichmentServiceProvider()->value()->lookupService(), newLookup);
    EXPECT_FALSE(oldEnrichment());
    EXPECT_GT(isbn->computation(), lookupRuns);
    ASSERT_TRUE(waitUntil([&] { return isbn->state().state() == AsyncState::value; }));
    // Nothing that does not follow the configuration moved.
    EXPECT_EQ(registry->facet<AccountFacet>().apiClientProvider()->value(), api);
    EXPECT_EQ(registry->facet<LibraryFacet>().database(), database);
}

// Passes start in two ways: through the trigger, which runs one pass per call, and through a
// rebuild of the controller's state, which schedules one on the event loop. Both are counted with
// runCalls().
TEST_F(RegistryTest, TheMutationSyncTriggerRunsTheCurrentControllerAndRebuildsSchedulePasses)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    SyncController *controller = registry->facet<SyncFacet>().syncController();
    // The builds so far each scheduled one pass; let them run.
    settleEvents();
    // The baseline is read after pending events have run, or a pass left over from the start would
    // be counted as the trigger's. If it is 1 here, it must be 2 after the trigger and at least 3
    // after the switch.
    const quint64 scheduled = controller->runCalls();
    EXPECT_GE(scheduled, 1u);

    const MutationSyncTrigger trigger = registry->facet<SyncFacet>().mutationSyncTrigger();
    runTask(trigger());
    EXPECT_EQ(controller->runCalls(), scheduled + 1);

    // A switch rebuilds the controller's state, which schedules a pass (one
    // per burst of rebuilds, as older generations give way).
    const quint64 generation = controller->generation();
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("recovered-v1")); }));
    settleEvents();
    EXPECT_GT(controller->generation(), generation);
    // Only growth is required, not an exact number, since how many rebuilds fall into one burst
    // depends on the order in which the inputs settle.
    EXPECT_GT(controller->runCalls(), scheduled + 1);
    EXPECT_EQ(controller->state().state(), AsyncState::value);
}

TEST_F(RegistryTest, TheProtectionStatusNamesTheActiveLibrary)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    auto *status = registry->facet<SyncFacet>().protectionStatusProvider();
    // The state is tested first, so the value is read only once there is one. Comparing the id
    // then keeps the wait going until a status computed for the expected library has arrived.
    ASSERT_TRUE(waitUntil([&] {
        return status->state().state() == AsyncState::value
               && status->state().value().value("_scopeId", std::string()) == "local-v1";
    }));
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] {
        return status->state().state() == AsyncState::value
               && status->state().value().value("_scopeId", std::string()) == "recovered-v1";
    }));
}

// The guide's flag is read once: a later write shows only after invalidation.
TEST_F(RegistryTest, TheReturningGuideFlagIsKeptUntilInvalidated)
{
    make();
    TaskEntry<bool> *entry = registry->facet<GuideFacet>().returningGuideProvider();
    ASSERT_TRUE(waitUntil([&] { return entry->state().state() == AsyncState::value; }));
    EXPECT_FALSE(entry->state().value());

    // Written straight to the storage, past the entry, which is not told of it. That it still
    // answers false after the events have run shows it kept its first reading.
    fixture.secure->values().insert(QStringLiteral("seenWelcome"), QStringLiteral("1"));
    settleEvents();
    EXPECT_FALSE(entry->state().value());
    entry->invalidate();
    // The wait relies on invalidate() leaving the value state at once; otherwise the old false
    // would satisfy it straight away.
    ASSERT_TRUE(waitUntil([&] { return entry->state().state() == AsyncState::value; }));
    EXPECT_TRUE(entry->state().value());
}

// Objects handed out earlier can outlive the registry. They must then be closed or disposed, so
// that a late holder finds an ended object and not one that still works on the library.
TEST_F(RegistryTest, DisposalClosesTheDatabaseAndTheLookupClient)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    const auto database = registry->facet<LibraryFacet>().database();
    const auto lookup = registry->facet<LookupFacet>().lookupServiceProvider()->value();
    const StillAliveCheck sync = registry->facet<SyncFacet>().syncServiceProvider()->value()->stillAlive();
    // No book with this id is needed. The handle is there to be held across the end of the
    // registry.
    auto held = registry->facet<BooksFacet>().bookById().get(1);
    ASSERT_FALSE(lookup->isDisposed());

    fixture.registry.reset();
    EXPECT_TRUE(database->isClosed());
    EXPECT_TRUE(lookup->isDisposed());
    EXPECT_FALSE(sync());
    EXPECT_TRUE(held->isDisposed());
    // The last handle is released after the family it came from is gone, which has to work without
    // the registry. Running the events lets anything deferred finish inside the test.
    held.reset();
    settleEvents();
}

// A value made from an input it does not watch keeps the old input when that
// input is rebuilt. Every entry, read after start, a library switch and a new
// server base (so each one has also recomputed), read only what it watched.
TEST_F(RegistryTest, EveryEntryWatchesWhatItReads)
{
    make();
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    // The results of the plain calls are dropped on purpose: the reading itself is what the graph
    // records. A new provider needs a line here, or a missing watch in it goes unnoticed.
    auto readEverything = [&] {
        libraryBound();
        wholeRun();
        registry->facet<SyncFacet>().mutationSyncTrigger();
        registry->facet<ConfigFacet>().appConfigProvider()->holder();
        registry->facet<AccountFacet>().baseUrlProvider()->holder();
        registry->facet<LibraryFacet>().librarySelection();
        registry->facet<BooksFacet>().libraryProvider()->state();
        registry->facet<BooksFacet>().wishlistProvider()->state();
        registry->facet<SeriesFacet>().seriesBooksProvider()->state();
        registry->facet<SyncFacet>().protectionStatusProvider()->state();
        registry->facet<GuideFacet>().returningGuideProvider()->state();
        registry->facet<BooksFacet>().coverIssueCountProvider()->state();
        // Family entries exist only while someone holds them. Returning the handles keeps them
        // alive through the switch and the new server base, so they recompute and do not start
        // afresh.
        return std::make_tuple(registry->facet<BooksFacet>().bookById().get(1), registry->facet<ValueFacet>().bookValue().get(QStringLiteral("u-1")),
                               registry->facet<LookupFacet>().bookLookup().get(QStringLiteral("9780441013593")),
                               registry->facet<BooksFacet>().shelfPage().get(ShelfQuery(ShelfQuery::Fields{})),
                               registry->facet<FeedsFacet>().inboxPage().get(0));
    };
    // Every read of the database is answered before the test goes on, so
    // that no job outlives the library folder.
    auto settled = [&](const auto &read) {
        // The returned predicate refers to the tuple it was given and does not copy it, so that
        // tuple must outlive the wait. Both tuples passed in are locals of the test.
        return [&] {
            // Unpacks the tuple and joins the entries with &&, so the result is true only when
            // each family entry has settled.
            const bool families = std::apply(
                [](const auto &...entry) { return (entry->state().isSettled() && ...); }, read);
            return families && registry->facet<SyncFacet>().protectionStatusProvider()->state().isSettled()
                   && registry->facet<GuideFacet>().returningGuideProvider()->state().isSettled()
                   && registry->facet<BooksFacet>().coverIssueCountProvider()->state().isSettled()
                   && registry->facet<BooksFacet>().libraryProvider()->state().isSettled()
                   && registry->facet<BooksFacet>().wishlistProvider()->state().isSettled()
                   && registry->facet<SeriesFacet>().seriesBooksProvider()->state().isSettled();
        };
    };
    auto held = readEverything();
    ASSERT_TRUE(waitUntil(settled(held)));

    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("recovered-v1")); }));
    runTask(registry->facet<AccountFacet>().baseUrlProvider()->holder()->set(QStringLiteral("https://shelf.example.org")));
    // The recovered library was open until now. The new server base takes the choice back to the
    // local library, which is why that id is awaited here.
    ASSERT_TRUE(waitUntil([&] { return openOn(QStringLiteral("local-v1")); }));
    auto again = readEverything();
    // Both sets are awaited, the handles held since before the changes as well as those just read,
    // so the graph is asked only after all these entries have finished computing.
    ASSERT_TRUE(waitUntil(settled(held)));
    ASSERT_TRUE(waitUntil(settled(again)));
    settleEvents();

    // A read without a watch is recorded by the graph, not raised as an error, so it has to be
    // asked for at the end. The message joins the entries, which names the reads at fault when the
    // list is not empty.
    EXPECT_TRUE(registry->graph().unwatchedReads().isEmpty())
        << registry->graph().unwatchedReads().join(QStringLiteral("; ")).toStdString();
}
