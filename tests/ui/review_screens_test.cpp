// The two review pages in the real application under Xvfb, signed in to the
// fake account server: "Review local books" over a recovered library (a
// copy the account already holds, one whose loan cannot be carried, one to
// copy) and "Review sync conflicts" over a conflict the server raised for an
// edit made on both sides; both opened from the settings screen, with
// pictures at three widths in both themes.
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_controller.h"
#include "features/review/library_recovery_screen_model.h"
#include "features/review/sync_conflicts_screen_model.h"
#include "features/settings/settings_screen_model.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/legacy_fixture.h"
#include "util/async.h"
#include "util/crypto.h"

#include <QDir>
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

// These tests drive the review pages by clicking real items, then check both the page models and
// what reaches the fake account server. The set-up writes a recovered library to disk, opens the
// application on the local library and signs in, which moves it to the account's library. The
// conflict test also needs a synced book edited on both sides before it opens the settings. Most
// steps wait on a model or a named item first, because loading, importing and syncing finish on
// the event loop.
const QString kReviewDuneIsbn = QStringLiteral("9780441013593");

class ReviewScreensUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    // The order matters: the recovered library is on disk and the options point at the fake server
    // before the window opens, and the sign-in comes last because it uses the registry of the
    // running application.
    void SetUp() override
    {
        AppTheme::loadFonts();
        addRecoveredLibrary();
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
        };
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
        ASSERT_TRUE(runTask(registry->facet<AccountFacet>().authController()->login(FakeProductServer::fixtureEmail(),
                                                              FakeProductServer::fixturePassword())));
        // Built from the server's origin and the fixture user, the same parts the signed-in
        // application's library belongs to, so the wait below can compare the two ids.
        account = LibraryScope::account(server.origin(), FakeAccountServer::fixtureUserId()).id();
        ASSERT_TRUE(fixture.openOn(account));
        // The view is built anew when the library changes, so the wait asks for both the new id
        // and a shell. The tests use homeShell() without a null check.
        ASSERT_TRUE(waitUntil([&] { return libraryShown() == account && homeShell() != nullptr; }));
    }

    // A library restored from a backup, with three copies.
    void addRecoveredLibrary()
    {
        const QDir docs(fixture.docs.path());
        test::writeBytes(docs.filePath(QStringLiteral("libraries/recovered-v1/recovery.json")),
                         R"({"version":1,"completedAt":"2026-01-01T00:00:00Z"})");
        // A separate connection to the recovered library's own file, used before the application
        // is started.
        AppDatabase db(docs.filePath(QStringLiteral("libraries/recovered-v1/library.sqlite")));
        // The order counts: the test finds these copies as recovery rows 0, 1 and 2. Only the
        // first has an ISBN, the same one makeConflict() gives to the account's book, which is
        // what lets the page call it already owned.
        const struct {
            const char *title;
            std::optional<QString> isbn;
            OwnershipState state;
        } copies[] = {{"Dune", kReviewDuneIsbn, OwnershipState::active},
                      {"The Left Hand of Darkness", std::nullopt, OwnershipState::loaned},
                      {"A Wizard of Earthsea", std::nullopt, OwnershipState::active}};
        for (const auto &copy : copies) {
            BooksCompanion row = BooksCompanion::insert(QString::fromUtf8(copy.title), BookList::library, false);
            // The rows go straight into the table and not through the repository, so each gets its
            // uuid here.
            row.uuid = uuidV4();
            row.isbn = copy.isbn;
            row.ownershipState = copy.state;
            // The closure takes its own copy of the row, so it does not depend on the loop
            // variable, and runTask waits for each insert before the next one, which keeps the
            // order.
            runTask(toTask(db.run([row](Connection &c) { BooksTable::insertBook(c, row); })));
        }
        // Waited for, so this connection is finished with the file before the application starts.
        runTask(toTask(db.close()));
    }

    // Passes until `done`: a request while a pass runs (the one after the
    // sign-in) is dropped.
    bool syncUntil(const std::function<bool()> &done)
    {
        // The condition is tested before each pass, so nothing runs if it already holds, and the
        // limit of 20 passes turns a sync that never gets there into a failure instead of a hang.
        for (int i = 0; i < 20 && !done(); ++i) {
            runTask(registry->facet<SyncFacet>().mutationSyncTrigger()());
            test::settleEvents(100);
        }
        // Asked once more because the loop leaves after the twentieth pass without testing its
        // result.
        return done();
    }

    // The account's copy changed on another device while this one changed
    // the same field: the next pass stores a conflict.
    void makeConflict()
    {
        // The book has to reach the server first: a revision above zero shows that it holds a copy
        // which both sides can then change.
        const Book dune = test::addBook(*registry, QStringLiteral("Dune"), BookList::library, {.isbn = kReviewDuneIsbn});
        ASSERT_TRUE(syncUntil([&] { return server.revision(dune.uuid) > 0; }));
        // The server's edit is in place before the local patch exists, so whichever pass sends the
        // patch meets a copy that has already moved on. The other way round, a pass in between
        // could deliver the patch without a conflict.
        server.editFromAnotherDevice(dune.uuid, {{"title", "Dune (book club copy)"}});
        ASSERT_TRUE(runTask(registry->facet<BooksFacet>().bookRepository()->applyPatch(dune.uuid, {{"title", "Dune, signed"}})));
        // Reads the conflicts from the database the application itself is using, so the wait sees
        // what the sync pass stored.
        BookSyncStore store(*registry->facet<LibraryFacet>().database());
        ASSERT_TRUE(syncUntil([&] { return runTask(store.conflicts()).size() == 1; }));
    }

    // Waits until the row exists and then lets the window settle, because the clicks that follow
    // go by position.
    void openSettings()
    {
        homeShell()->context()->push(QStringLiteral("/settings"));
        ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("settings-review-local-books")) != nullptr; }));
        settleWindow(window, std::chrono::milliseconds(200));
    }

    // An ASSERT leaves only the function it stands in. Callers therefore wrap this helper, like
    // the others that assert, in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void clickSettingsRow(const QString &name)
    {
        ASSERT_NO_FATAL_FAILURE(
            clickInView(window, item(QStringLiteral("settings-list")), item(name), 40));
    }

    void back()
    {
        QQuickItem *button = item(QStringLiteral("page-back"));
        ASSERT_NE(button, nullptr);
        clickCentre(button);
    }

    // Can be null while the page is not up, so the waits test the pointer before they ask for the
    // body.
    LibraryRecoveryScreenModel *recovery() const
    {
        return screenOf<LibraryRecoveryScreenModel>(QStringLiteral("library-recovery-screen"));
    }
    SyncConflictsScreenModel *conflicts() const
    {
        return screenOf<SyncConflictsScreenModel>(QStringLiteral("sync-conflicts-screen"));
    }

    // Rows share the names of their parts, so the row is found by its number first and the part is
    // looked up inside it: row 1 is "recovery-row-1".
    QString rowText(int row, const char *part) const
    {
        return itemText(visibleItem(item(QStringLiteral("recovery-row-%1").arg(row)), QString::fromLatin1(part)));
    }

    FakeAccountServer server;
    // Id of the signed-in account's library, known only once SetUp has reached the sign-in.
    QString account;
};

} // namespace

TEST_F(ReviewScreensUi, BothPagesFromTheSettingsScreen)
{
    // Besides the conflict, this leaves a Dune with the same ISBN in the account, which the
    // subtitle of row 0 depends on.
    ASSERT_NO_FATAL_FAILURE(makeConflict());
    ASSERT_NO_FATAL_FAILURE(openSettings());

    // Review local books: the local library is empty, so the recovered
    // library's three copies alone; Dune is the account's now too.
    ASSERT_NO_FATAL_FAILURE(clickSettingsRow(QStringLiteral("settings-review-local-books")));
    // The model can be loaded before the rows are built, so the last row's item is waited for
    // separately.
    ASSERT_TRUE(waitUntil([&] { return recovery() && recovery()->body() == QStringLiteral("loaded"); }));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("recovery-row-2")) != nullptr; }));
    EXPECT_EQ(itemText(item(QStringLiteral("page-title"))), QStringLiteral("Review local books"));
    EXPECT_TRUE(itemText(item(QStringLiteral("recovery-explanation")))
                    .startsWith(QStringLiteral("Choose books to copy into ") + FakeProductServer::fixtureEmail()));
    // Fatal on failure, since the lookups below rely on rows 0 to 2 being there.
    ASSERT_EQ(recovery()->candidates().size(), 3);
    EXPECT_EQ(rowText(0, "recovery-row-title"), QStringLiteral("Dune"));
    EXPECT_EQ(rowText(0, "recovery-row-subtitle"),
              QStringLiteral("Recovered library · Already in your account; adds another copy"));
    EXPECT_TRUE(rowText(1, "recovery-row-subtitle").startsWith(QStringLiteral("Recovered library · Current loan")));
    // The copy on loan is listed but cannot be ticked.
    EXPECT_FALSE(visibleItem(item(QStringLiteral("recovery-row-1")), QStringLiteral("recovery-row-check"))->isEnabled());
    EXPECT_EQ(itemText(item(QStringLiteral("recovery-import"))), QStringLiteral("Import 0 selected copies"));
    EXPECT_FALSE(item(QStringLiteral("recovery-import"))->isEnabled());

    // One copy is chosen by its title and the other by its check box, so a count of 2 proves that
    // both ways select.
    clickCentre(visibleItem(item(QStringLiteral("recovery-row-2")), QStringLiteral("recovery-row-title")));
    clickCentre(visibleItem(item(QStringLiteral("recovery-row-0")), QStringLiteral("recovery-row-check")));
    ASSERT_TRUE(waitUntil([&] {
        return itemText(item(QStringLiteral("recovery-import"))) == QStringLiteral("Import 2 selected copies");
    }));
    EXPECT_TRUE(visibleItem(item(QStringLiteral("recovery-row-0")), QStringLiteral("recovery-row-check"))
                    ->property("checked").toBool());
    shootEveryLook(QStringLiteral("review-local-books"));

    clickCentre(item(QStringLiteral("recovery-import")));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("recovery-message")) != nullptr; }));
    EXPECT_TRUE(recovery()->message().startsWith(QStringLiteral("Imported 2 copies. Your original libraries are unchanged.")));
    // The message may show while the import is still running. Waiting for its end means the
    // disabled button below is not merely the import in progress.
    ASSERT_TRUE(waitUntil([&] { return !recovery()->importing(); }));
    EXPECT_FALSE(item(QStringLiteral("recovery-import"))->isEnabled());
    settleWindow(window, std::chrono::milliseconds(300));
    shoot(QStringLiteral("review-local-books-imported-1280-dark"));
    // The copies reached the account with the pass the page started.
    ASSERT_TRUE(waitUntil([&] { return server.bookCount() == 3; }));

    // Review sync conflicts: the title both sides changed.
    ASSERT_NO_FATAL_FAILURE(back());
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("settings-review-sync-conflicts")) != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(clickSettingsRow(QStringLiteral("settings-review-sync-conflicts")));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("conflict-card-0")) != nullptr; }));
    EXPECT_EQ(itemText(item(QStringLiteral("page-title"))), QStringLiteral("Review sync conflicts"));
    // The heading shows the account's title, not the one typed on this device.
    EXPECT_EQ(itemText(item(QStringLiteral("conflict-heading"))), QStringLiteral("Dune (book club copy)"));
    EXPECT_EQ(itemText(item(QStringLiteral("conflict-summary"))), QStringLiteral("Edited in two places: Title"));
    EXPECT_EQ(itemText(item(QStringLiteral("conflict-field-line"))),
              QStringLiteral("Title: account has “Dune (book club copy)”, this device has “Dune, signed”"));
    shootEveryLook(QStringLiteral("review-sync-conflicts"));

    // Keeping this device's title settles the only conflict, so the page falls back to its empty
    // state.
    clickCentre(item(QStringLiteral("conflict-keep-mine")));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("conflicts-empty")) != nullptr; }));
    settleWindow(window, std::chrono::milliseconds(300));
    shoot(QStringLiteral("review-sync-conflicts-none-1280-dark"));
    // The kept change went out with the pass the page started.
    ASSERT_TRUE(waitUntil([&] {
        return registry->facet<SyncFacet>().syncController()->state().hasValue() && !registry->facet<SyncFacet>().syncController()->state().isLoading();
    }));
}

// Signed in, the new account library is empty while the recovered library
// keeps its copies: the shelf says so and leads to their review. Its
// message makes the mobile app's promise, as the account library syncs.
TEST_F(ReviewScreensUi, TheEmptyAccountShelfPointsToTheOtherLibrary)
{
    // makeConflict() is not called here, as its Dune would leave the account's shelf with a book
    // on it. The longer limit gives the application time to look through the other library.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("empty-shelf-elsewhere")) != nullptr; }, std::chrono::seconds(30)));
    // The count takes in the copy on loan, which the review page lists but does not let the user
    // import.
    EXPECT_EQ(itemText(item(QStringLiteral("empty-shelf-elsewhere"))),
              QStringLiteral("A recovered library on this device still holds 3 copies."));
    EXPECT_EQ(itemText(item(QStringLiteral("empty-shelf-message"))),
              QStringLiteral("Add a book here, or scan it in the Veltrane mobile app. It will appear in both places."));
    EXPECT_EQ(itemText(item(QStringLiteral("empty-shelf-review"))), QStringLiteral("Review local books to import"));
    shootEveryLook(QStringLiteral("empty-shelf-elsewhere"));
    clickCentre(item(QStringLiteral("empty-shelf-review")));
    // The shelf's button leads to the same page as the settings row, with the same three
    // candidates.
    ASSERT_TRUE(waitUntil([&] { return recovery() && recovery()->body() == QStringLiteral("loaded"); }));
    EXPECT_EQ(recovery()->candidates().size(), 3);
}
