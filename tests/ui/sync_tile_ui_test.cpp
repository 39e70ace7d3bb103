// The sync status tile and the cover recovery page in the real application
// under Xvfb against the fake server, as a new reader meets them: the local
// library saved on this device, a sign-in and a sync from the tile, a cover
// photo the server refuses, its recovery page with the book page and a retry
// once the server takes it again, and a conflict made on another device that
// the tile counts and opens. Pictures of the tile in the side bar and the
// settings and of the recovery page with issues and empty, at three widths in
// both themes.
#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_controller.h"
#include "features/sync/cover_recovery_screen_model.h"
#include "features/sync/sync_status_tile_model.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/sync_facet.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/fake_cover_server.h"
#include "support/ui/accessibility_audit.h"
#include "support/ui/cover_picture.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::clickInView;
using veltrane::test::FakeAccountServer;
using veltrane::test::FakeProductServer;
using veltrane::test::itemText;
using veltrane::test::runTask;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

class SyncTileUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        covers.mount(server.https());
        covers.setReplyEdit([this](const Json &, Json &reply) {
            if (refuseCovers)
                reply = Json{{"error", "cover_store_unavailable"}};
        });
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
        };
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
    }

    // The tile on show: the side bar's in a wide window, else the settings'.
    SyncStatusTileModel *tile() const
    {
        QQuickItem *found = item(QStringLiteral("sync-status-tile"));
        return found ? found->property("status").value<SyncStatusTileModel *>() : nullptr;
    }
    bool tileReads(const QString &title) const
    {
        return waitUntil([&] { return tile() && tile()->title() == title; });
    }
    CoverRecoveryScreenModel *recovery() const
    {
        return screenOf<CoverRecoveryScreenModel>(QStringLiteral("cover-recovery-screen"));
    }

    void openSettings()
    {
        homeShell()->context()->push(QStringLiteral("/settings"));
        ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("settings-list")) != nullptr; }));
        settleWindow(window, std::chrono::milliseconds(200));
    }
    void back()
    {
        QQuickItem *button = item(QStringLiteral("page-back"));
        ASSERT_NE(button, nullptr);
        clickCentre(button);
    }
    void pressInRecovery(const QString &name)
    {
        ASSERT_NO_FATAL_FAILURE(clickInView(window, item(QStringLiteral("recovery-list")), item(name), 40));
    }

    // A copy whose cover photo is a file of the library's own assets.
    Book addCopyWithCover(const QString &title)
    {
        const Book book = test::addBook(*registry, title);
        const QByteArray png = test::coverPicture(QSize(200, 300), QColor(40, 70, 110), QColor(230, 230, 230),
                                                  {QRect(30, 60, 140, 20), QRect(30, 100, 100, 12)});
        const QString reference = QStringLiteral("assets/") + sha256Hex(png) + QStringLiteral(".png");
        const QString folder = QFileInfo(registry->facet<LibraryFacet>().database()->file()).absolutePath();
        QDir(folder).mkpath(QStringLiteral("assets"));
        QFile file(QDir(folder).filePath(reference));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());
        file.close();
        runTask(toTask(registry->facet<LibraryFacet>().database()->run(
            [](Connection &c, QString uuid, QString path) {
                Book row = *BooksTable::getByUuid(c, uuid);
                row.localCoverPath = path;
                BooksTable::updateBook(c, row);
            },
            book.uuid, reference)));
        return book;
    }

    // Passes until `done`: a request while a pass runs is dropped.
    bool syncUntil(const std::function<bool()> &done)
    {
        for (int i = 0; i < 20 && !done(); ++i) {
            runTask(registry->facet<SyncFacet>().mutationSyncTrigger()());
            test::settleEvents(100);
        }
        return done();
    }

    FakeAccountServer server;
    test::FakeCoverServer covers;
    bool refuseCovers = false;
};

TEST_F(SyncTileUi, ANewReaderSyncsRecoversACoverAndOpensAConflict)
{
    // Signed out, on the local library: nothing to do.
    ASSERT_TRUE(tileReads(QStringLiteral("Saved on this device")));
    EXPECT_EQ(tile()->subtitle(), QStringLiteral("Books in this library stay on this device."));
    EXPECT_FALSE(tile()->tappable());
    ASSERT_NO_FATAL_FAILURE(openSettings());
    shootEveryLook(QStringLiteral("sync-tile-settings-local"));
    ASSERT_NO_FATAL_FAILURE(back());

    // Signed in: the account's library, which syncs once by itself.
    ASSERT_TRUE(runTask(registry->facet<AccountFacet>().authController()->login(FakeProductServer::fixtureEmail(),
                                                          FakeProductServer::fixturePassword())));
    const QString account = LibraryScope::account(server.origin(), FakeAccountServer::fixtureUserId()).id();
    ASSERT_TRUE(fixture.openOn(account));
    ASSERT_TRUE(waitUntil([&] { return libraryShown() == account && homeShell() != nullptr; }));
    ASSERT_TRUE(tileReads(QStringLiteral("Up to date")));
    EXPECT_TRUE(tile()->subtitle().startsWith(QStringLiteral("Last synced ")));
    EXPECT_EQ(tile()->icon(), QStringLiteral("cloud"));

    // A tap syncs again.
    const quint64 passes = registry->facet<SyncFacet>().syncController()->passesStarted();
    clickCentre(item(QStringLiteral("sync-status-tile")));
    ASSERT_TRUE(waitUntil([&] { return registry->facet<SyncFacet>().syncController()->passesStarted() == passes + 1; }));
    ASSERT_TRUE(tileReads(QStringLiteral("Up to date")));
    shootEveryLook(QStringLiteral("sync-tile-sidebar-up-to-date"));

    // The server refuses a cover photo: the books synced, the photo waits.
    refuseCovers = true;
    const Book dune = addCopyWithCover(QStringLiteral("Dune"));
    ASSERT_TRUE(syncUntil([&] { return tile() && tile()->title() == QStringLiteral("Books synced; cover photos pending"); }));
    ASSERT_TRUE(waitUntil([&] { return tile()->subtitle().startsWith(QStringLiteral("1 cover photo needs a look.")); }));
    shoot(QStringLiteral("sync-tile-sidebar-cover-pending-1280-dark"));
    ASSERT_NO_FATAL_FAILURE(openSettings());
    shootEveryLook(QStringLiteral("sync-tile-settings-cover-pending"));
    ASSERT_NO_FATAL_FAILURE(back());

    // The tile opens the recovery page with the copy.
    clickCentre(item(QStringLiteral("sync-status-tile")));
    ASSERT_TRUE(waitUntil([&] { return recovery() && recovery()->issuesState() == QStringLiteral("items"); }));
    EXPECT_EQ(itemText(item(QStringLiteral("page-title"))), QStringLiteral("Cover photo recovery"));
    EXPECT_EQ(itemText(item(QStringLiteral("cover-issue-title"))), QStringLiteral("Dune"));
    EXPECT_EQ(itemText(item(QStringLiteral("cover-issue-guidance"))),
              QStringLiteral("Check your connection and retry this copy."));
    EXPECT_EQ(item(QStringLiteral("cover-restore-") + dune.uuid), nullptr);
    // The guidance and the pager reach a screen reader.
    EXPECT_TRUE(test::noAccessibilityGaps(window));
    shootEveryLook(QStringLiteral("cover-recovery-issues"));

    // "Replace photo" opens the copy's page; closing it reads the page again.
    ASSERT_NO_FATAL_FAILURE(pressInRecovery(QStringLiteral("cover-replace-") + dune.uuid));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-detail-screen")) != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(back());
    ASSERT_TRUE(waitUntil([&] { return recovery() != nullptr; }));

    // The server takes covers again: the retry of that copy succeeds.
    refuseCovers = false;
    ASSERT_NO_FATAL_FAILURE(pressInRecovery(QStringLiteral("cover-retry-") + dune.uuid));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("recovery-message")) != nullptr; }));
    EXPECT_EQ(recovery()->message(),
              QStringLiteral("Retry complete. Book metadata will sync on your next library sync."));
    ASSERT_TRUE(waitUntil([&] { return recovery()->issuesState() == QStringLiteral("empty") && recovery()->count() == 0; }));
    EXPECT_EQ(itemText(visibleItem(item(QStringLiteral("recovery-page-empty")), QStringLiteral("calm-empty-title"))),
              QStringLiteral("All covers are fine"));
    EXPECT_EQ(covers.size(), 1);
    shootEveryLook(QStringLiteral("cover-recovery-empty"));
    ASSERT_NO_FATAL_FAILURE(back());

    // A conflict made on another device: the tile counts it and opens it.
    ASSERT_TRUE(syncUntil([&] { return server.revision(dune.uuid) > 0; }));
    server.editFromAnotherDevice(dune.uuid, {{"title", "Dune (book club copy)"}});
    ASSERT_TRUE(runTask(registry->facet<BooksFacet>().bookRepository()->applyPatch(dune.uuid, {{"title", "Dune, signed"}})));
    BookSyncStore store(*registry->facet<LibraryFacet>().database());
    ASSERT_TRUE(syncUntil([&] { return runTask(store.conflicts()).size() == 1; }));
    ASSERT_TRUE(tileReads(QStringLiteral("1 sync conflict to review")));
    EXPECT_EQ(tile()->icon(), QStringLiteral("sync_problem"));
    shootEveryLook(QStringLiteral("sync-tile-sidebar-conflict"));
    clickCentre(item(QStringLiteral("sync-status-tile")));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("sync-conflicts-screen")) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("conflict-card-0")) != nullptr; }));
}

} // namespace
