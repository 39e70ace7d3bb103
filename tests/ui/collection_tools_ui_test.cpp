// The collection tools in the real application under Xvfb, as a reader uses
// them: opened from the desktop shell's tools destination on the local
// library, a report created and shared, a second one cancelled from the
// banner while it is written, an organization change undone from its
// review, and every navigation entry opened; then signed in to the fake
// account server, with its two review entries. Pictures at three widths in
// both themes of the local and the account hub, and of the banner.
#include "app/view_ui_host.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "features/tools/collection_tools_screen_model.h"
#include "features/common/inventory_report_dialog.h"
#include "features/organization/organization_undo_review_model.h"
#include "platform/documents_dir.h"
#include "platform/file_chooser_dialog.h"
#include "platform/share_sheet.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeAccountServer;
using veltrane::test::FakeProductServer;
using veltrane::test::runTask;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// A missing item gives an empty text, so a comparison with the expected words fails with a message
// instead of crashing the test.
QString toolsText(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// The fixture runs the app against a fake account server and sends report files to a temporary
// folder. Tests click items by name, while openModel and tools give them the model of the open
// dialog and of the hub, so each step can wait for the application's state and not just for what
// is drawn.
class CollectionToolsUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        // The client, the built-in origin and the server base all point at the fake, and the hook
        // is set before the window opens so that the registry is built with them.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
        };
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
        // The second path is the folder that reportFiles lists, which lets the tests see whether a
        // report left a file.
        dirs = std::make_unique<ScopedDirectoryOverride>(fixture.docs.path(), temp.path());
    }

    void TearDown() override { closeOpenPopup(); }

    // This uses EXPECT because GoogleTest's ASSERT works only in functions that return void. On a
    // timeout the result is null, so callers check it before they use it.
    QQuickItem *waitForItem(const QString &name, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        QQuickItem *found = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (found = item(name)) != nullptr; }, limit)) << name.toStdString();
        return found;
    }
    void click(const QString &name)
    {
        QQuickItem *target = waitForItem(name);
        // The loop below looks the target up again on each try, since the item can be replaced
        // while the test waits for it to become enabled. The click goes to the one found last.
        ASSERT_NE(target, nullptr);
        // A dialog's button may wait for its content.
        ASSERT_TRUE(waitUntil([&] { return (target = item(name)) && target->isEnabled(); })) << name.toStdString();
        clickCentre(target);
    }

    // Found through the hub's own context, so it is null whenever the hub is not on screen, and
    // openModel then gives null as well.
    ViewUiHost *host() const
    {
        QQuickItem *page = item(QStringLiteral("collection-tools-screen"));
        ScreenContext *context = page ? page->property("context").value<ScreenContext *>() : nullptr;
        return context ? qobject_cast<ViewUiHost *>(context->uiHost()) : nullptr;
    }
    // The cast gives null both when no dialog is open and when the open one has another type. A
    // wait for null therefore means "this dialog is gone", not "nothing is open".
    template <typename Model>
    Model *openModel() const
    {
        return host() ? qobject_cast<Model *>(host()->hostedDialog().value(QStringLiteral("model")).value<QObject *>())
                      : nullptr;
    }
    CollectionToolsScreenModel *tools() const
    {
        return screenOf<CollectionToolsScreenModel>(QStringLiteral("collection-tools-screen"));
    }

    // Follows the app item's model to its router through properties. If a link is missing the
    // result is empty, which matches none of the expected routes.
    QString location() const
    {
        QQuickItem *app = item(QStringLiteral("veltrane-app"));
        QObject *model = app ? app->property("model").value<QObject *>() : nullptr;
        QObject *router = model ? model->property("router").value<QObject *>() : nullptr;
        return router ? router->property("currentLocation").toString() : QString();
    }

    // The tiles of a group, by their keys, in order.
    QStringList tilesOf(const QString &group) const
    {
        QStringList out;
        // A std::function, because the lambda has to call itself by name.
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *from) {
            for (QQuickItem *child : from->childItems()) {
                const QString name = child->objectName();
                // The prefix is 16 characters long, so "collection-tool-series" becomes "series".
                // Group names such as "collection-tools-data" do not match, as an "s" stands where
                // the prefix has its last hyphen. A tile that matches is not searched further.
                if (child->isVisible() && name.startsWith(QStringLiteral("collection-tool-")))
                    out.append(name.mid(16));
                else
                    walk(child);
            }
        };
        // A group that is not there gives an empty list, so the comparison fails and shows which
        // keys were expected.
        if (QQuickItem *root = item(group))
            walk(root);
        return out;
    }

    QStringList reportFiles() const { return QDir(temp.path()).entryList(QDir::Files | QDir::NoDotAndDotDot); }

    void addManyCopies(int n)
    {
        // All rows go in through one transaction, with a longer time limit for large counts. The
        // uuids run from "many-0" upwards on each call, so a second call on the same library would
        // repeat them.
        runTask(toTask(registry->facet<LibraryFacet>().database()->transaction([n](Connection &c) {
            for (int i = 0; i < n; ++i)
                c.execute("INSERT INTO books(uuid, title, list) VALUES(?, ?, 0)", QStringLiteral("many-%1").arg(i),
                          QStringLiteral("Copy %1").arg(i));
        })), std::chrono::seconds(120));
    }

    void shootAll(const QString &prefix)
    {
        // The corner is worked out from the current width each time, because the window is resized
        // between pictures. It keeps the pointer away from the tiles.
        shootEveryLook(prefix, 800, [this] { QTest::mouseMove(window, QPoint(window->width() - 10, 10)); });
    }

    FakeAccountServer server;
    test::TempDir temp;
    // Declared after temp, so it is destroyed first and the override ends before the temporary
    // folder goes.
    std::unique_ptr<ScopedDirectoryOverride> dirs;
};

} // namespace

TEST_F(CollectionToolsUi, ALocalReaderReportsCancelsUndoesAndFindsEveryTool)
{
    const QList<Book> copies = test::addBooks(*registry, 3);
    // The reader moved two copies to the hall shelf in one go.
    {
        const std::shared_ptr<AppDatabase> db = registry->facet<LibraryFacet>().database();
        // Only the shelf is set. The two preserve operations leave the location and the tags of
        // each copy as they were.
        const Organization toHall(QStringLiteral("Hall"), std::nullopt, {}, OrganizationFieldOperation::set,
                                  OrganizationFieldOperation::preserve, OrganizationTagOperation::preserve);
        // The receipt is begun first and its id is passed with each assignment. That ties both
        // moves to one change, which the review later undoes in a single step.
        const OrganizationReceipt receipt = runTask(OrganizationUndoService(*db).begin());
        OrganizationService service(*db);
        // The first two of the three copies are moved, which is where the "2 copies restored"
        // further down comes from.
        for (const Book &copy : copies.mid(0, 2))
            runTask(service.assign(copy.uuid, toHall, std::nullopt, {[] { return true; }, receipt.id}));
    }

    // The tools destination of the desktop shell.
    click(QStringLiteral("mac-destination-tools"));
    ASSERT_TRUE(waitForItem(QStringLiteral("collection-tools-screen")));
    EXPECT_EQ(toolsText(item(QStringLiteral("page-title"))), QStringLiteral("Collection tools"));
    EXPECT_EQ(toolsText(item(QStringLiteral("page-eyebrow"))), QStringLiteral("FOR THE WHOLE COLLECTION"));
    // The whole list is compared, so a missing, extra or reordered tile fails.
    EXPECT_EQ(tilesOf(QStringLiteral("collection-tools-organize")),
              (QStringList{"series", "tracking", "undo"}));
    EXPECT_EQ(tilesOf(QStringLiteral("collection-tools-data")), (QStringList{"import", "report", "backup"}));
    EXPECT_EQ(tilesOf(QStringLiteral("collection-tools-updates")), QStringList{"inbox"});
    shoot(QStringLiteral("collection-tools-destination-1280-dark"));

    // A report, created and shared.
    click(QStringLiteral("collection-tool-report"));
    ASSERT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() != nullptr; }));
    EXPECT_EQ(item(QStringLiteral("report-selected-only")), nullptr) << "no selection here";
    click(QStringLiteral("report-create"));
    // The offer to save it first; declined, the share sheet.
    ASSERT_TRUE(waitUntil([&] { return openModel<FileChooserDialogModel>() != nullptr; }));
    click(QStringLiteral("file-chooser-cancel"));
    ASSERT_TRUE(waitUntil([&] { return openModel<ShareSheetModel>() != nullptr; }));
    EXPECT_EQ(openModel<ShareSheetModel>()->text(), QStringLiteral("Velt inventory (3 copies)"));
    click(QStringLiteral("share-close"));
    // The run has to end before the next report is started, because the report tile is disabled
    // while one is being written.
    ASSERT_TRUE(waitUntil([&] { return tools() && !tools()->reportRunning(); }));

    // A long one, cancelled from its banner while it is written: no file
    // stays and nothing is said.
    addManyCopies(100000);
    // The first report may have left its file in the folder, so the cancelled run is measured
    // against this list and not against an empty folder.
    const QStringList filesBefore = reportFiles();
    click(QStringLiteral("collection-tool-report"));
    ASSERT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() != nullptr; }));
    // Every field of 100003 copies gives the run enough work to be still going when the banner is
    // read and its button pressed.
    click(QStringLiteral("report-all-fields"));
    click(QStringLiteral("report-create"));
    ASSERT_TRUE(waitForItem(QStringLiteral("collection-report-banner")));
    // The dialog must be gone before the hub beneath it is checked and clicked.
    ASSERT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() == nullptr; }));
    settleWindow(window);
    EXPECT_EQ(toolsText(item(QStringLiteral("collection-report-banner-text"))),
              QStringLiteral("Creating inventory report\u2026"));
    ASSERT_NE(item(QStringLiteral("collection-tool-report")), nullptr);
    EXPECT_FALSE(item(QStringLiteral("collection-tool-report"))->isEnabled());
    click(QStringLiteral("collection-cancel-report"));
    // The request shows at once in reportCancelled, while reportRunning stays true until the
    // writer has stopped. That end is awaited separately below.
    ASSERT_TRUE(tools() && tools()->reportCancelled());
    // On a loaded machine the walk can stop, and the banner go, before the
    // press returns: the label is checked while the banner still shows.
    if (QQuickItem *cancel = item(QStringLiteral("collection-cancel-report")); cancel && tools()->reportRunning()) {
        EXPECT_EQ(toolsText(cancel), QStringLiteral("Cancelling report\u2026"));
    }
    ASSERT_TRUE(waitUntil([&] { return tools() && !tools()->reportRunning(); }, std::chrono::seconds(60)));
    settleWindow(window);
    EXPECT_EQ(item(QStringLiteral("collection-report-banner")), nullptr);
    EXPECT_EQ(openModel<ShareSheetModel>(), nullptr);
    // Together with the missing share sheet, this shows that the cancelled run neither kept a
    // partial file nor offered one.
    EXPECT_EQ(reportFiles(), filesBefore);
    // This also clears the way for the next step: the snack bar awaited there can only be the one
    // from the undo.
    EXPECT_EQ(item(QStringLiteral("snack-bar")), nullptr);

    // The organization change undone from its review.
    click(QStringLiteral("collection-tool-undo"));
    ASSERT_TRUE(waitUntil([&] { return openModel<OrganizationUndoReviewModel>() != nullptr; }));
    click(QStringLiteral("organization-undo-restore"));
    ASSERT_TRUE(waitForItem(QStringLiteral("snack-bar-text")));
    EXPECT_EQ(toolsText(item(QStringLiteral("snack-bar-text"))),
              QStringLiteral("2 copies restored; 0 unchanged; 0 with skipped fields; 0 failed."));
    for (const Book &copy : copies.mid(0, 2)) {
        const Json details = runTask(BookSyncStore(*registry->facet<LibraryFacet>().database()).details(copy.uuid));
        // A copy passes when it has no shelf name at all or has one other than "Hall".
        EXPECT_FALSE(details.contains("shelfName") && details["shelfName"] == "Hall");
    }

    // Every way out of the hub, each page closed again.
    const struct {
        const char *tile;
        const char *page;
        const char *location;
    } entries[] = {
        {"collection-tool-series", "series-screen", "/series"},
        {"collection-tool-tracking", "tracking-screen", "/tracking"},
        {"collection-tool-import", "import-screen", "/import"},
        {"collection-tool-backup", "backup-screen", "/backup"},
        {"collection-tool-inbox", "inbox-screen", "/inbox"},
    };
    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.tile);
        click(QString::fromLatin1(entry.tile));
        ASSERT_TRUE(waitForItem(QString::fromLatin1(entry.page)));
        // The route is checked besides the page, so a tile that shows the right screen under a
        // wrong address fails.
        EXPECT_EQ(location(), QString::fromLatin1(entry.location));
        click(QStringLiteral("page-back"));
        // The closing page is awaited before the next round, because the next tile lies on the hub
        // under it.
        ASSERT_TRUE(waitUntil([&] { return item(QString::fromLatin1(entry.page)) == nullptr; }));
        ASSERT_TRUE(waitForItem(QStringLiteral("collection-tools-screen")));
    }

    // Pictures of the hub as a pushed page (every width keeps it), then with
    // the banner of a report under way.
    homeShell()->context()->push(QStringLiteral("/tools"));
    // The route is awaited and not the screen's name: the hub is already showing as a shell
    // destination under that same name, so a wait for the item could end before the push has taken
    // effect.
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/tools"); }));
    settleWindow(window);
    shootAll(QStringLiteral("collection-tools-local"));
    click(QStringLiteral("collection-tool-report"));
    ASSERT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() != nullptr; }));
    // The many copies added earlier are still in the library, so this run is long again and can
    // last through the whole set of pictures.
    click(QStringLiteral("report-all-fields"));
    click(QStringLiteral("report-create"));
    ASSERT_TRUE(waitForItem(QStringLiteral("collection-report-banner")));
    ASSERT_TRUE(waitUntil([&] { return openModel<InventoryReportDialog>() == nullptr; }));
    shootAll(QStringLiteral("collection-tools-banner"));
    // Checked after the last picture. If the report had ended sooner, some pictures might lack the
    // banner without anything else failing.
    ASSERT_TRUE(tools() && tools()->reportRunning()) << "the report ended before its pictures";
    click(QStringLiteral("collection-cancel-report"));
    ASSERT_TRUE(waitUntil([&] { return tools() && !tools()->reportRunning(); }, std::chrono::seconds(60)));
    // The earlier list still holds, since neither of the two cancelled runs may leave a file.
    EXPECT_EQ(reportFiles(), filesBefore);
}

TEST_F(CollectionToolsUi, AnAccountReaderAlsoReviewsLocalBooksAndConflicts)
{
    ASSERT_TRUE(runTask(registry->facet<AccountFacet>().authController()->login(FakeProductServer::fixtureEmail(),
                                                          FakeProductServer::fixturePassword())));
    // The library's id is built from the server's origin and the user's id, so it has to use the
    // same origin the application was set up with.
    const QString account = LibraryScope::account(server.origin(), FakeAccountServer::fixtureUserId()).id();
    ASSERT_TRUE(fixture.openOn(account));
    // Both conditions are needed: the account's library must be the one on show, and the shell
    // must exist before a route can be pushed through it.
    ASSERT_TRUE(waitUntil([&] { return libraryShown() == account && homeShell() != nullptr; }));

    homeShell()->context()->push(QStringLiteral("/tools"));
    ASSERT_TRUE(waitForItem(QStringLiteral("collection-tools-screen")));
    // The three local entries keep their places and the two review entries follow them. The first
    // test sees the same group without those two.
    EXPECT_EQ(tilesOf(QStringLiteral("collection-tools-data")),
              (QStringList{"import", "report", "backup", "review-local", "review-conflicts"}));
    shootAll(QStringLiteral("collection-tools-account"));

    const struct {
        const char *tile;
        const char *page;
    } pages[] = {
        {"collection-tool-review-local", "library-recovery-screen"},
        {"collection-tool-review-conflicts", "sync-conflicts-screen"},
    };
    for (const auto &entry : pages) {
        SCOPED_TRACE(entry.tile);
        click(QString::fromLatin1(entry.tile));
        ASSERT_TRUE(waitForItem(QString::fromLatin1(entry.page)));
        click(QStringLiteral("page-back"));
        // As in the local test, each page has to close before the next tile on the hub can be
        // pressed.
        ASSERT_TRUE(waitUntil([&] { return item(QString::fromLatin1(entry.page)) == nullptr; }));
        ASSERT_TRUE(waitForItem(QStringLiteral("collection-tools-screen")));
    }
}
