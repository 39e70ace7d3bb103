// The collection tools hub over a real registry: its entries per kind of
// library, the inventory report with its cancel and the library-change
// guard, and the organization undo.
#include "features/tools/collection_tools_screen_model.h"

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/organization/organization.h"
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "features/common/inventory_report_dialog.h"
#include "features/organization/organization_undo_review_model.h"
#include "platform/documents_dir.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/drain.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::runTask;
using test::settleEvents;
using test::waitUntil;
using Tools = CollectionToolsScreenModel;

const QString kToolsApiBase = QStringLiteral("https://books.example.com/api");
const QRectF kScreenRect(10, 20, 300, 400);

class CollectionToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.wholeRun = false;
        fixture.syncTriggers = std::make_shared<int>(0);
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<ScreenContext>(fixture.registry.get(), &ui, &navigator);
        screen = std::make_unique<Tools>();
        screen->setContext(context.get());
    }

    void TearDown() override
    {
        while (ui.dismissHostedDialog())
            settleEvents();
        waitUntil([&] { return !screen->reportRunning() && !screen->undoRunning(); });
    }

    ProviderRegistry &registry() { return *fixture.registry; }
    std::shared_ptr<AppDatabase> database() { return registry().facet<LibraryFacet>().database(); }

    // Waits until the jobs queued so far on `db` have ended and their results
    // have arrived; a library switch may have let it go already, its jobs
    // finished.
    static bool drained(const std::weak_ptr<AppDatabase> &db)
    {
        if (const std::shared_ptr<AppDatabase> held = db.lock())
            return test::drainDatabase(*held);
        QCoreApplication::processEvents();
        return true;
    }

    void signIn()
    {
        ASSERT_TRUE(fixture.signIn(kToolsApiBase));
        settleEvents();
    }

    void switchLibrary() { registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered()); }

    static QStringList keysOf(const QVariantList &tools)
    {
        QStringList out;
        for (const QVariant &tool : tools)
            out.append(tool.toMap().value(QStringLiteral("key")).toString());
        return out;
    }
    static bool enabled(const QVariantList &tools, const QString &key)
    {
        for (const QVariant &tool : tools)
            if (tool.toMap().value(QStringLiteral("key")).toString() == key)
                return tool.toMap().value(QStringLiteral("enabled")).toBool();
        return false;
    }

    // Starts the report and waits for its options dialog.
    InventoryReportDialog *openReport()
    {
        screen->activate(QStringLiteral("report"), kScreenRect, QSizeF(1280, 800));
        waitUntil([&] { return ui.openHostedDialog<InventoryReportDialog>() != nullptr; });
        return ui.openHostedDialog<InventoryReportDialog>();
    }
    bool reportEnded() { return waitUntil([&] { return !screen->reportRunning(); }); }

    // Copies enough for many pages of the export, written in one statement.
    void addManyCopies(int n)
    {
        runTask(toTask(database()->transaction([n](Connection &c) {
            for (int i = 0; i < n; ++i)
                c.execute("INSERT INTO books(uuid, title, list) VALUES(?, ?, 0)", QStringLiteral("bulk-%1").arg(i),
                          QStringLiteral("Copy %1").arg(i));
        })));
    }

    static QStringList filesIn(const test::TempDir &dir)
    {
        return QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

    // One organize of `copies` under a new receipt, as the shelf runs it.
    QString organize(const QList<Book> &copies, const QString &shelf)
    {
        const Organization toShelf(shelf, std::nullopt, {}, OrganizationFieldOperation::set,
                                   OrganizationFieldOperation::preserve, OrganizationTagOperation::preserve);
        const OrganizationReceipt receipt = runTask(OrganizationUndoService(*database()).begin());
        OrganizationService service(*database());
        for (const Book &copy : copies)
            runTask(service.assign(copy.uuid, toShelf, std::nullopt, {[] { return true; }, receipt.id}));
        return receipt.id;
    }
    Json details(const Book &copy) { return runTask(BookSyncStore(*database()).details(copy.uuid)); }

    // Starts the undo and waits for its review's first page.
    OrganizationUndoReviewModel *openUndo()
    {
        screen->activate(QStringLiteral("undo"), kScreenRect, QSizeF(1280, 800));
        waitUntil([&] {
            OrganizationUndoReviewModel *review = ui.openHostedDialog<OrganizationUndoReviewModel>();
            return review && review->phase() == OrganizationUndoReviewModel::PageShown;
        });
        return ui.openHostedDialog<OrganizationUndoReviewModel>();
    }

    test::RegistryFixture fixture;
    test::FakeUiHost ui;
    test::FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
    std::unique_ptr<Tools> screen;
};

TEST(CollectionToolsOrigin, TheScreenRectangleOrOnePixelAtTheWindowCentre)
{
    const struct {
        QRectF screen;
        QSizeF window;
        QRectF origin;
    } cases[] = {
        {QRectF(10, 20, 300, 400), QSizeF(1280, 800), QRectF(10, 20, 300, 400)},
        {QRectF(), QSizeF(1280, 800), QRectF(640, 400, 1, 1)},
        {QRectF(0, 0, 0, 400), QSizeF(701, 500), QRectF(350.5, 250, 1, 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Tools::shareOrigin(c.screen, c.window), c.origin) << c.screen.width() << "x" << c.screen.height();
}

TEST_F(CollectionToolsTest, TheAccountLibraryAddsItsTwoReviewEntries)
{
    const QStringList organize{"series", "tracking", "undo"};
    const QStringList local{"import", "report", "backup"};
    EXPECT_EQ(keysOf(screen->organizeTools()), organize);
    EXPECT_EQ(keysOf(screen->dataTools()), local);
    EXPECT_EQ(keysOf(screen->updatesTools()), QStringList{"inbox"});
    EXPECT_FALSE(screen->accountLibrary());

    signIn();
    EXPECT_TRUE(screen->accountLibrary());
    EXPECT_EQ(keysOf(screen->dataTools()), local + QStringList({"review-local", "review-conflicts"}));
    EXPECT_EQ(keysOf(screen->organizeTools()), organize);

    // Each navigation entry leads to its screen; the review pages have no route.
    for (const char *key : {"series", "tracking", "import", "backup", "review-local", "review-conflicts", "inbox"})
        screen->activate(QString::fromLatin1(key), kScreenRect, QSizeF(1280, 800));
    EXPECT_EQ(navigator.visited, (QStringList{"/series", "/tracking", "/import", "/backup",
                                              "screen:LibraryRecoveryScreen", "screen:SyncConflictsScreen",
                                              "/inbox"}));
}

TEST_F(CollectionToolsTest, AReportWithoutTheSelectedChoiceIsSharedFromTheScreen)
{
    fixture.addBooks(2);
    test::TempDir temp;
    const ScopedDirectoryOverride dirs(fixture.docs.path(), temp.path());
    InventoryReportDialog *dialog = openReport();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->offerSelected());
    EXPECT_TRUE(screen->reportRunning());
    EXPECT_FALSE(enabled(screen->dataTools(), QStringLiteral("report")));

    // A second tap while the first report runs opens nothing more: a report
    // asks for its dialog within the tap.
    screen->activate(QStringLiteral("report"), kScreenRect, QSizeF(1280, 800));
    EXPECT_EQ(ui.hostedDialogs.size(), 1);

    dialog->clearFields();
    dialog->setFieldChosen(QStringLiteral("Title"), true);
    dialog->create();
    ASSERT_TRUE(reportEnded());
    ASSERT_EQ(ui.shares.size(), 1);
    EXPECT_EQ(ui.shares[0].origin, kScreenRect);
    QFile file(ui.shares[0].files.value(0));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("Title\r\nBook 001\r\nBook 002\r\n"));
    EXPECT_TRUE(ui.snackBars.isEmpty());
    EXPECT_TRUE(enabled(screen->dataTools(), QStringLiteral("report")));
}

// Dismissed, or cancelled by a library change while the dialog is open: the
// report ends when the dialog closes, with no file, share or message.
TEST_F(CollectionToolsTest, AReportThatEndsAtItsDialogWritesNothing)
{
    fixture.addBooks(2);
    test::TempDir temp;
    const ScopedDirectoryOverride dirs(fixture.docs.path(), temp.path());
    for (const bool switchWhileOpen : {false, true}) {
        SCOPED_TRACE(switchWhileOpen);
        InventoryReportDialog *dialog = openReport();
        ASSERT_NE(dialog, nullptr);
        if (switchWhileOpen) {
            switchLibrary();
            ASSERT_TRUE(waitUntil([&] { return screen->reportCancelled(); }));
            ASSERT_TRUE(screen->reportRunning()) << "it ends only when the dialog closes";
            dialog->create();
        } else {
            ui.dismissHostedDialog();
        }
        // Its file, share and message would all come before the report ends.
        ASSERT_TRUE(reportEnded());
        EXPECT_EQ(filesIn(temp), QStringList());
        EXPECT_TRUE(ui.shares.isEmpty());
        EXPECT_TRUE(ui.snackBars.isEmpty());
    }
}

// Stopped during the walk by "Cancel report" or by a library switch: no
// file is left and no failure is shown.
TEST_F(CollectionToolsTest, AReportStoppedDuringTheExportEndsSilently)
{
    addManyCopies(4000);
    test::TempDir temp;
    const ScopedDirectoryOverride dirs(fixture.docs.path(), temp.path());
    for (const bool byLibrarySwitch : {false, true}) {
        SCOPED_TRACE(byLibrarySwitch);
        InventoryReportDialog *dialog = openReport();
        ASSERT_NE(dialog, nullptr);
        dialog->addAllFields();
        // Stops the report once its file is on disk, mid-walk.
        bool stopped = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (stopped || filesIn(temp).isEmpty())
                return;
            stopped = true;
            if (byLibrarySwitch) {
                switchLibrary();
            } else {
                screen->cancelReport();
                EXPECT_TRUE(screen->reportCancelled());
            }
        });
        watch.start(1);
        const std::weak_ptr<AppDatabase> walked = database();
        dialog->create();
        ASSERT_TRUE(reportEnded());
        watch.stop();
        EXPECT_TRUE(stopped);
        // A page still queued on the walked library would have written by now.
        ASSERT_TRUE(drained(walked));
        EXPECT_EQ(filesIn(temp), QStringList());
        EXPECT_TRUE(ui.shares.isEmpty()) << "stopped only after the walk";
        EXPECT_TRUE(ui.snackBars.isEmpty());
    }
}

TEST_F(CollectionToolsTest, AFailedReportSaysSoWhileTheLibraryStays)
{
    fixture.addBooks(1);
    test::TempDir temp;
    const ScopedDirectoryOverride dirs(fixture.docs.path(), temp.path());
    ui.shareFailure = QStringLiteral("No share sheet.");
    InventoryReportDialog *dialog = openReport();
    ASSERT_NE(dialog, nullptr);
    dialog->create();
    ASSERT_TRUE(reportEnded());
    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].text, QString::fromLatin1(Tools::kReportFailed));
    EXPECT_EQ(ui.snackBars[0].effectiveDurationMs(), 4000);
}

TEST_F(CollectionToolsTest, TheUndoRestoresTheChosenChangeSaysHowAndSyncsOnce)
{
    const QList<Book> copies = fixture.addBooks(2);
    organize(copies, QStringLiteral("Hall"));
    OrganizationUndoReviewModel *review = openUndo();
    ASSERT_NE(review, nullptr);
    EXPECT_TRUE(screen->undoRunning());
    EXPECT_FALSE(enabled(screen->organizeTools(), QStringLiteral("undo")));
    // An undo asks for its review within the tap.
    screen->activate(QStringLiteral("undo"), kScreenRect, QSizeF(1280, 800));
    EXPECT_EQ(ui.hostedDialogs.size(), 1) << "a second tap does nothing";

    const int syncsBefore = *fixture.syncTriggers;
    review->restore();
    ASSERT_TRUE(waitUntil([&] { return !screen->undoRunning(); }));
    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("2 copies restored; 0 unchanged; 0 with skipped fields; 0 failed."));
    EXPECT_TRUE(waitUntil([&] { return *fixture.syncTriggers == syncsBefore + 1; }));
    // The restore's writes and their notices are through: a second sync
    // would have been asked for.
    ASSERT_TRUE(drained(database()));
    EXPECT_EQ(*fixture.syncTriggers, syncsBefore + 1);
    for (const Book &copy : copies)
        EXPECT_FALSE(details(copy).contains("shelfName") && details(copy)["shelfName"] == "Hall");
    EXPECT_TRUE(enabled(screen->organizeTools(), QStringLiteral("undo")));
}

// Dismissed, or overtaken by a library switch while the review is open:
// nothing changes and nothing is said.
TEST_F(CollectionToolsTest, AnUndoEndedAtItsReviewChangesNothing)
{
    const QList<Book> copies = fixture.addBooks(2);
    organize(copies, QStringLiteral("Hall"));
    const Json before = details(copies[0]);
    for (const bool switchWhileOpen : {false, true}) {
        SCOPED_TRACE(switchWhileOpen);
        // The review may close itself once its library is gone.
        const QPointer<OrganizationUndoReviewModel> review = openUndo();
        ASSERT_NE(review, nullptr);
        const int syncsBefore = *fixture.syncTriggers;
        const std::weak_ptr<AppDatabase> reviewed = database();
        if (switchWhileOpen) {
            switchLibrary();
            ASSERT_TRUE(fixture.openOn(LibraryScope::recovered().id()));
            // Whatever the stale review still offers runs nothing. A restore
            // it takes closes it at once, and the dismiss then finds nothing
            // open.
            if (review)
                review->restore();
            ui.dismissHostedDialog();
        } else {
            ui.dismissHostedDialog();
        }
        // The undo's message and sync come before it ends; a write it made
        // would be on the reviewed library's worker.
        ASSERT_TRUE(waitUntil([&] { return !screen->undoRunning(); }));
        ASSERT_TRUE(drained(reviewed));
        EXPECT_TRUE(ui.snackBars.isEmpty());
        EXPECT_EQ(*fixture.syncTriggers, syncsBefore);
        registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        EXPECT_EQ(details(copies[0]), before);
    }
}

} // namespace
} // namespace veltrane
