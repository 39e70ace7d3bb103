/*
 * Checks the title, subtitle, icon and tap of the sync status tile, first as a pure mapping and
 * then on a live model. The mapping test passes plain inputs to describe() from a table, so it
 * needs no registry. The other two bind a tile to a registry and wait for its title, because the
 * tile's data arrives asynchronously. Their order matters: the library is opened first, then the
 * tile gets its context, then componentComplete() is called.
 */
#include "features/sync/sync_status_tile_model.h"

#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/graph/task_entry.h"
#include "data/models/library_scope.h"
#include "data/outbox/book_sync_store.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "data/sync/sync_controller.h"
#include "providers/library_facet.h"
#include "providers/sync_facet.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "util/async.h"
#include "util/json.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace veltrane;
using test::waitUntil;

namespace {

using Scope = SyncTileInputs::Scope;
using Icon = SyncTileIcon;
using Tap = SyncTileTap;

// Built from a local date and time, so the text formatted back in local time reads 9:05 PM in
// whatever time zone the test runs.
qint64 march4At905pm()
{
    return QDateTime(QDate(2026, 3, 4), QTime(21, 5)).toMSecsSinceEpoch();
}

// The base each case starts from. "never synced, nothing pending" uses it unchanged, so the
// defaults of the other inputs must mean idle and never synced.
SyncTileInputs account()
{
    SyncTileInputs in;
    in.scope = Scope::account;
    return in;
}

struct TileCase {
    const char *name;
    SyncTileInputs in;
    SyncTileView out;
};

// The space before PM is U+202F, a narrow no-break space. Subtitles are compared exactly, so an
// ordinary space here would fail each case that uses this text.
const QString kLast = QStringLiteral("Last synced Mar 4, 2026 9:05\u202fPM");

std::vector<TileCase> tileCases()
{
    std::vector<TileCase> cases;
    // Applies one change to a fresh account() input, so no case inherits fields from the one
    // before. The change runs before add returns, and its parameter is generic because each lambda
    // has its own type.
    const auto add = [&](const char *name, auto change, SyncTileView out) {
        SyncTileInputs in = account();
        change(in);
        cases.push_back({name, in, std::move(out)});
    };
    const auto synced = [](SyncTileInputs &in) { in.lastSyncSuccess = march4At905pm(); };

    add("signed out with the local library", [](SyncTileInputs &in) { in.scope = Scope::local; },
        {"Saved on this device", "Books in this library stay on this device.", Icon::folder, Tap::nothing});
    add("a scope that failed", [](SyncTileInputs &in) { in.scope = Scope::none; },
        {"Saved on this device", "Books in this library stay on this device.", Icon::folder, Tap::nothing});
    // At rest in an account library, the 2 conflicts would put a problem icon on the tile and open
    // the conflicts on a tap; while switching, the folder stays and the tap does nothing.
    add("switching library, even with a pass and conflicts",
        [](SyncTileInputs &in) {
            in.scope = Scope::loading;
            in.running = true;
            in.conflicts = 2;
        },
        {"Switching library", "Books in this library stay on this device.", Icon::folder, Tap::nothing});
    add("never synced, nothing pending", [](SyncTileInputs &) {},
        {"Ready to sync", "This library hasn\u2019t synced yet. Tap to sync now.", Icon::cloud, Tap::sync});
    add("synced, nothing pending", synced, {"Up to date", kLast, Icon::cloud, Tap::sync});
    // Conflicts outrank the failure for the title and the tap, while the subtitle still comes from
    // the failure.
    add("two conflicts and a failed pass",
        [](SyncTileInputs &in) {
            in.conflicts = 2;
            in.failed = true;
        },
        {"2 sync conflicts to review", "Your changes are safe here. Tap to try again.", Icon::syncProblem,
         Tap::openConflicts});
    add("a running pass takes the title, conflicts the tap",
        [](SyncTileInputs &in) {
            in.running = true;
            in.conflicts = 1;
            in.lastSyncSuccess = march4At905pm();
        },
        {"Syncing your library", kLast, Icon::syncProblem, Tap::openConflicts});
    // Without conflicts the running pass also takes away the tap, which would be Tap::sync for the
    // same inputs at rest.
    add("a running pass alone does nothing on a tap",
        [&](SyncTileInputs &in) {
            synced(in);
            in.running = true;
        },
        {"Syncing your library", kLast, Icon::cloud, Tap::nothing});
    add("a failed pass", [](SyncTileInputs &in) { in.failed = true; },
        {"Sync needs attention", "Your changes are safe here. Tap to try again.", Icon::syncProblem, Tap::sync});
    add("3 pending, no failure",
        [&](SyncTileInputs &in) {
            synced(in);
            in.pending = 3;
        },
        {"3 changes waiting to sync", kLast, Icon::cloud, Tap::sync});
    add("1 pending", [](SyncTileInputs &in) { in.pending = 1; },
        {"1 change waiting to sync", "This library hasn\u2019t synced yet. Tap to sync now.", Icon::cloud, Tap::sync});
    // A warning without a count gets the uploading text. The last success follows in the same
    // subtitle after a newline.
    add("a cover warning and no issue",
        [&](SyncTileInputs &in) {
            synced(in);
            in.coverWarning = true;
        },
        {"Books synced; cover photos pending", "Cover photos are still uploading. Tap to continue.\n" + kLast,
         Icon::cloud, Tap::openRecovery});
    add("one cover issue before any success", [](SyncTileInputs &in) { in.coverIssues = 1; },
        {"Books synced; cover photos pending", "1 cover photo needs a look. Tap to review.", Icon::cloud,
         Tap::openRecovery});
    // The count wins over the warning: 3 issues give the plural review text and the uploading text
    // is absent. The last success adds a second line, which the single-issue case above lacks.
    add("three cover issues after a success, with a warning",
        [&](SyncTileInputs &in) {
            synced(in);
            in.coverIssues = 3;
            in.coverWarning = true;
        },
        {"Books synced; cover photos pending", "3 cover photos need a look. Tap to review.\n" + kLast, Icon::cloud,
         Tap::openRecovery});
    // Title and tap come from different rules here: the 2 pending changes give the title, while
    // the cover issue decides the subtitle and sends the tap to recovery instead of a sync.
    add("pending changes come before cover photos",
        [](SyncTileInputs &in) {
            in.pending = 2;
            in.coverIssues = 1;
        },
        {"2 changes waiting to sync", "1 cover photo needs a look. Tap to review.", Icon::cloud,
         Tap::openRecovery});
    return cases;
}

TEST(SyncStatusTile, FollowsItsRuleTables)
{
    for (const TileCase &c : tileCases()) {
        const SyncTileView got = SyncStatusTileModel::describe(c.in);
        EXPECT_EQ(got.title, c.out.title) << c.name;
        EXPECT_EQ(got.subtitle, c.out.subtitle) << c.name;
        EXPECT_EQ(got.icon, c.out.icon) << c.name;
        EXPECT_EQ(got.tap, c.out.tap) << c.name;
    }
}

// Over a real registry: the local library reads as saved on this device and
// its tap goes nowhere; the queue counts reach the tile's inputs.
TEST(SyncStatusTile, ReadsTheOpenLibrary)
{
    test::RegistryFixture fixture;
    ProviderRegistry &registry = fixture.make();
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    test::FakeScreenContext context(&registry);
    SyncStatusTileModel tile;
    tile.setContext(&context.context);
    tile.componentComplete();
    ASSERT_TRUE(waitUntil([&] { return tile.title() == QStringLiteral("Saved on this device"); }));
    EXPECT_EQ(tile.icon(), QStringLiteral("folder"));
    EXPECT_FALSE(tile.tappable());
    tile.tap();
    EXPECT_TRUE(context.navigator.visited.isEmpty());
    // The reads the tile started end before the registry does.
    EXPECT_TRUE(waitUntil([&] {
        return !registry.facet<SyncFacet>().protectionStatusProvider()->state().isLoading() &&
               !registry.facet<BooksFacet>().coverIssueCountProvider()->state().isLoading();
    }));
}

// On an account library after its first pass: an edit raises the waiting
// count and a reply that only acknowledges it takes the count away again. No
// pass runs meanwhile and nothing but the queue changes, so only the tile's
// following of the queue can redraw it.
TEST(SyncStatusTile, FollowsTheQueueThroughAnEditAndItsAcknowledgement)
{
    test::FakeAccountServer server;
    test::RegistryFixture fixture;
    fixture.syncTriggers = std::make_shared<int>(0);
    // The server is captured by reference and declared before the fixture, so it is destroyed
    // after it. Both origins point at it, and the account scope opened below is built from the
    // same origin.
    fixture.configure = [&server](ProviderRegistry::Options &options) {
        options.httpClient = server.clientFactory();
        options.builtInOrigin = server.origin();
        options.serverBase = server.origin();
    };
    ProviderRegistry &registry = fixture.make();
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    ASSERT_TRUE(waitUntil([&] { return registry.facet<AccountFacet>().authController()->state().isSettled(); }));
    ASSERT_TRUE(test::runTask(registry.facet<AccountFacet>().authController()->login(test::FakeAccountServer::fixtureEmail(),
                                                               test::FakeAccountServer::fixturePassword())));
    ASSERT_TRUE(fixture.openOn(LibraryScope::account(server.origin(), test::FakeAccountServer::fixtureUserId()).id()));

    test::FakeScreenContext context(&registry);
    SyncStatusTileModel tile;
    tile.setContext(&context.context);
    tile.componentComplete();
    // The pass that follows the sign-in.
    SyncController *sync = registry.facet<SyncFacet>().syncController();
    // Both conditions are needed: a state already settled before the first pass starts would
    // satisfy the second one alone. Settled also covers an error, hence the separate hasValue()
    // check.
    ASSERT_TRUE(waitUntil([&] { return sync->passesStarted() >= 1 && sync->state().isSettled(); }));
    ASSERT_TRUE(sync->state().hasValue()) << "the first pass failed";
    ASSERT_TRUE(waitUntil([&] { return tile.title() == QStringLiteral("Up to date"); })) << tile.title().toStdString();
    const quint64 passes = sync->passesStarted();

    const Book book = fixture.addBook(QStringLiteral("Dune"));
    ASSERT_TRUE(waitUntil([&] { return tile.title() == QStringLiteral("1 change waiting to sync"); }))
        << tile.title().toStdString();

    // Plays the server's part inside one transaction: freezes the queued changes, builds a reply
    // that echoes each uuid and mutationId with revision 1 and the book's record, and applies it.
    // It returns how many changes were frozen, which must be 1 for the single added book; 0 would
    // mean there was nothing to acknowledge.
    const auto acknowledge = [](Connection &c, const Book &copy) {
        const QList<Json> sent = BookSyncStore::freezeNext(c);
        Json acknowledged = Json::array();
        for (const Json &change : sent)
            acknowledged.push_back({{"uuid", change["uuid"]}, {"mutationId", change["mutationId"]},
                                    {"revision", 1}, {"record", BookSyncStore::wire(copy)}});
        BookSyncStore::applyResponse(c, Json{{"acknowledged", acknowledged}});
        return sent.size();
    };
    ASSERT_EQ(test::runTask(toTask(registry.facet<LibraryFacet>().database()->transaction(acknowledge, book))), 1);
    ASSERT_TRUE(waitUntil([&] { return tile.title() == QStringLiteral("Up to date"); })) << tile.title().toStdString();
    EXPECT_EQ(sync->passesStarted(), passes) << "no pass ran";
    EXPECT_EQ(*fixture.syncTriggers, 0);
}

} // namespace
