// The scan screen's view-model over a real library and the loopback lookup
// fake: codes looked up and reviewed, invalid codes, the stale-answer guards
// (cancel, leaving the foreground, a library switch), the recovery actions
// and the navigation that keeps the screen away.
#include "features/scan/scan_screen_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/graph/provider_entries.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/scan_batch_store.h"
#include "data/models/library_scope.h"
#include "features/scan/book_add_sheet.h"
#include "features/scan/scan_fixture.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/lookup_facet.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "util/async.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// Drives the scan screen's view-model from a typed code to a closed sheet or a queued item, over a
// real library and a fake lookup server. Tests build the model with make(), submit codes with
// enter(), and compare its status and flags with what the server was asked, which sheet opened and
// which cues played. The stale-answer tests depend on order: hold the server's answer, submit,
// wait until the request has arrived, interrupt, release the answer, and only then check that no
// sheet opened. The batch tests read the stored queue instead.
const QString kDune = QStringLiteral("9780441013593");
const QString kLooking = QStringLiteral("ISBN recognized. Looking up the edition…");
const QString kFound = QStringLiteral("Book found. Review the details before saving.");

// The model keeps pointers to the lifecycle and the screen context, so it is declared after both
// and destroyed before them.
class ScanScreenTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scan.start()); }
    // Sheets left open are dismissed while their waiters still stand.
    void TearDown() override
    {
        // A failed start leaves no screen, and TearDown runs even then.
        if (scan.screen) {
            while (scan.screen->ui.dismissHostedDialog()) {
            }
        }
        // Closing a sheet resumes the model's waiting coroutine; this lets it finish while the
        // model still exists.
        test::settleEvents(20);
    }

    // Lifecycle and shelf are set before the context, so both are in place when the model receives
    // its screen. A second call replaces the earlier model.
    ScanScreenModel &make(const QString &list = QStringLiteral("library"))
    {
        model = std::make_unique<ScanScreenModel>();
        model->setLifecycle(&lifecycle);
        model->setListName(list);
        model->setContext(&scan.screen->context);
        return *model;
    }
    // Needs make() first. Submitting starts the work without waiting, so the caller can check the
    // busy state right after it.
    void enter(const QString &text)
    {
        model->setText(text);
        model->submit();
    }
    // Null while no sheet is open. Ask again after each lookup instead of keeping the pointer,
    // because every review opens a new sheet.
    BookAddSheet *openSheet() const { return scan.screen->ui.openHostedDialog<BookAddSheet>(); }
    bool waitForSheet() const { return waitUntil([&] { return openSheet() != nullptr; }); }
    // Lets the held Google answer for `isbn` arrive and be handled (or
    // dropped): the fake has sent it, and the lookup it answers has ended (a
    // lookup of the same ISBN joins it or reads its outcome).
    void letTheAnswerArrive(const QString &isbn)
    {
        // The answer must have been released before this call, or the wait runs out.
        ASSERT_TRUE(waitUntil([&] { return scan.lookup.googleAnswers() >= 1; }));
        // Waiting for the same ISBN ends no earlier than the held lookup does. Without this, a
        // check that no sheet opened could pass merely because the answer was still under way.
        runTask(scan.registry().facet<LookupFacet>().lookupServiceProvider()->value()->lookupOutcome(isbn));
        // Runs the events already queued, so a sheet opened by mistake would be visible to the
        // caller's checks.
        test::settleEvents(0);
    }
    // The batch queue of the open library as stored.
    QList<ScanBatchItem> queuedItems()
    {
        // Asked for on each call, so the read goes to the library open now.
        std::shared_ptr<AppDatabase> db = scan.registry().facet<LibraryFacet>().database();
        return runTask(toTask(db->run([](Connection &c) { return ScanBatchStore::items(c); })));
    }

    test::ScanFixture scan;
    test::DrivenLifecycle lifecycle;
    std::unique_ptr<ScanScreenModel> model;
};

} // namespace

TEST_F(ScanScreenTest, AHyphenatedIsbn10IsLookedUpAsIts978FormAndReviewed)
{
    scan.lookup.found(kDune, QStringLiteral("Dune"));
    ScanScreenModel &screen = make();
    EXPECT_EQ(screen.status(), QStringLiteral("Hold the barcode steady, or type the ISBN."));
    // Without hyphens and its check digit 7 this is 044101359. With 978 in front, the digits
    // weighted 1, 3, 1, 3 and so on add up to 97, so the new check digit is 3 and the result is
    // 9780441013593.
    enter(QStringLiteral("0-441-01359-7"));
    EXPECT_TRUE(screen.busy());
    EXPECT_EQ(screen.status(), kLooking);
    EXPECT_EQ(screen.lastIsbn(), kDune);
    // The field keeps its text (the view selects it).
    EXPECT_EQ(screen.text(), QStringLiteral("0-441-01359-7"));

    ASSERT_TRUE(waitForSheet());
    EXPECT_EQ(scan.lookup.googleRequests(kDune), 1);
    EXPECT_EQ(screen.status(), kFound);
    // The screen stays busy until the sheet closes, not just until the answer is in.
    EXPECT_TRUE(screen.busy());
    EXPECT_TRUE(screen.away());
    EXPECT_EQ(openSheet()->title(), QStringLiteral("Dune"));
    EXPECT_EQ(openSheet()->list(), BookList::library);

    // Closed without saving.
    openSheet()->cancel();
    ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
    EXPECT_FALSE(screen.away());
    EXPECT_EQ(screen.status(), QStringLiteral("Ready for another ISBN."));

    // Again, from the cache, and saved.
    enter(kDune);
    ASSERT_TRUE(waitForSheet());
    // Still one request in total: the second lookup of this ISBN never reached the server.
    EXPECT_EQ(scan.lookup.googleRequests(kDune), 1);
    openSheet()->add();
    ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
    EXPECT_EQ(screen.status(), QStringLiteral("Book saved to your library. Ready for another."));
    EXPECT_EQ(runTask(scan.registry().facet<BooksFacet>().bookRepository()->getAll()).size(), 1);
    // Only the first cue is checked, as the later lookup and the save add their own.
    EXPECT_EQ(scan.haptics->played.front(), HapticKind::selectionClick);
}

TEST_F(ScanScreenTest, AUpcIsNoIsbnAndSendsNothing)
{
    ScanScreenModel &screen = make();
    // The first code has 12 digits, neither 10 nor 13. The second has 13, but its weighted sum of
    // 97 calls for a final 3, not 0.
    for (const QString &code : {QStringLiteral("036000291452"), QStringLiteral("9780441013590")}) {
        SCOPED_TRACE(code.toStdString());
        enter(code);
        EXPECT_TRUE(screen.error());
        EXPECT_FALSE(screen.busy());
        EXPECT_EQ(screen.status(), QStringLiteral("That is not a valid book ISBN. Check the digits; UPC and other "
                                                  "product codes are not book ISBNs."));
        EXPECT_FALSE(screen.hasLastIsbn());
    }
    // Cues play asynchronously, one for each rejected code, so both are awaited before the order
    // is compared.
    ASSERT_TRUE(waitUntil([&] { return scan.haptics->played.size() == 2; }));
    EXPECT_EQ(scan.haptics->played, (std::vector<HapticKind>{HapticKind::heavyImpact, HapticKind::heavyImpact}));
    EXPECT_EQ(scan.lookup.requests(), 0);
}

TEST_F(ScanScreenTest, ACancelledLookupsLateAnswerChangesNothing)
{
    scan.lookup.found(kDune, QStringLiteral("Dune"));
    scan.lookup.holdGoogle();
    ScanScreenModel &screen = make();
    enter(kDune);
    // Cancelling before the request reached the server would test a lookup that was never sent,
    // not a late answer.
    ASSERT_TRUE(waitUntil([&] { return scan.lookup.googleRequests(kDune) == 1; }));
    screen.cancel();
    EXPECT_FALSE(screen.busy());
    EXPECT_EQ(screen.status(), QStringLiteral("Lookup canceled. Ready for another ISBN."));

    // The answer is let go only after the cancel, which makes it late for certain.
    scan.lookup.releaseGoogle();
    letTheAnswerArrive(kDune);
    EXPECT_TRUE(scan.screen->ui.hostedDialogs.isEmpty());
    EXPECT_EQ(screen.status(), QStringLiteral("Lookup canceled. Ready for another ISBN."));
    EXPECT_FALSE(screen.busy());
}

TEST_F(ScanScreenTest, ALookupWithoutEditionShowsItsMessageAndRetryAsksAgain)
{
    struct Case {
        QString isbn;
        QString message;
    };
    // Nothing is scripted for this ISBN, and the fake then answers that there is no such edition.
    const QString missing = FakeLookupServer::isbn13(1);
    const QString busy = FakeLookupServer::isbn13(2);
    const QString offline = FakeLookupServer::isbn13(3);
    scan.lookup.rateLimited(busy);
    scan.lookup.offline(offline);
    ScanScreenModel &screen = make();
    for (const Case &c : {Case{missing, QStringLiteral("No matching edition was found.")},
                          Case{busy, QStringLiteral("The book provider is busy. Try again later.")},
                          Case{offline, QStringLiteral("Check your connection and try again.")}}) {
        SCOPED_TRACE(c.isbn.toStdString());
        enter(c.isbn);
        ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
        EXPECT_TRUE(screen.error());
        EXPECT_EQ(screen.status(), c.message);
    }

    // "Retry lookup" repeats the last ISBN (the cue of a started lookup, then
    // the error cue); its cached outcome answers.
    const int requests = scan.lookup.requests();
    // Three failed lookups give two cues each, one for the start and one for the error. Waiting
    // for all six keeps indexes 6 and 7 for the retry.
    ASSERT_TRUE(waitUntil([&] { return scan.haptics->played.size() == 6; }));
    screen.retry();
    ASSERT_TRUE(waitUntil([&] { return !screen.busy() && scan.haptics->played.size() == 8; }));
    EXPECT_EQ(scan.haptics->played[6], HapticKind::selectionClick);
    EXPECT_EQ(scan.haptics->played[7], HapticKind::heavyImpact);
    EXPECT_TRUE(screen.error());
    EXPECT_EQ(screen.status(), QStringLiteral("Check your connection and try again."));
    // Equal to the count taken before the retry, so the outcome came from the cache.
    EXPECT_EQ(scan.lookup.requests(), requests);
    EXPECT_TRUE(scan.screen->ui.hostedDialogs.isEmpty());
    EXPECT_TRUE(screen.canRetry());

    // A code that is no ISBN next: the error stays, but a retry would look
    // up the older ISBN, not the code just typed, so none is offered, and a
    // retry asked for all the same does nothing.
    enter(QStringLiteral("036000291452"));
    // A rejected code starts no lookup and adds only the error cue: 8 becomes 9.
    ASSERT_TRUE(waitUntil([&] { return scan.haptics->played.size() == 9; }));
    EXPECT_TRUE(screen.error());
    EXPECT_TRUE(screen.hasLastIsbn());
    EXPECT_FALSE(screen.canRetry());
    screen.retry();
    EXPECT_FALSE(screen.busy());
    // A retry that had started would have played its start cue and raised this to 10.
    EXPECT_EQ(scan.haptics->played.size(), 9u);
    EXPECT_EQ(scan.lookup.requests(), requests);

    // The next lookup that fails offers it again.
    enter(missing);
    // Nine cues plus the start and error cues of this lookup.
    ASSERT_TRUE(waitUntil([&] { return !screen.busy() && scan.haptics->played.size() == 11; }));
    EXPECT_TRUE(screen.canRetry());
}

TEST_F(ScanScreenTest, TheRecoveryActionsPushWithTheShelfAndKeepTheScreenAwayUntilPopped)
{
    ScanScreenModel &screen = make(QStringLiteral("wishlist"));
    EXPECT_EQ(screen.targetText(), QStringLiteral("Adding to Wishlist"));
    screen.addManually();
    EXPECT_EQ(scan.screen->navigator.visited, QStringList{QStringLiteral("/add?list=wishlist")});
    EXPECT_TRUE(screen.away());
    // The fake navigator pops nothing by itself, so the test sends the signal that ends the
    // absence.
    emit scan.screen->navigator.aboutToPop(QStringLiteral("/add?list=wishlist"));
    EXPECT_FALSE(screen.away());

    const QString missing = FakeLookupServer::isbn13(7);
    enter(missing);
    ASSERT_TRUE(waitUntil([&] { return screen.error(); }));
    screen.addManually();
    screen.searchByTitle();
    // Skips the first visit. After a failed lookup the manual form receives the ISBN as well as
    // the shelf, while the title search receives only the shelf.
    EXPECT_EQ(scan.screen->navigator.visited.mid(1),
              (QStringList{QStringLiteral("/add?list=wishlist&isbn=") + missing,
                           QStringLiteral("/search?list=wishlist")}));
    // Another page's pop leaves the screen away.
    emit scan.screen->navigator.aboutToPop(QStringLiteral("/add?list=wishlist&isbn=") + missing);
    EXPECT_TRUE(screen.away());
    // The search page was pushed last, and its pop is the one that brings the screen back.
    emit scan.screen->navigator.aboutToPop(QStringLiteral("/search?list=wishlist"));
    EXPECT_FALSE(screen.away());
}

TEST_F(ScanScreenTest, LeavingTheForegroundDropsTheLookupAndPausesScanning)
{
    scan.lookup.found(kDune, QStringLiteral("Dune"));
    scan.lookup.holdGoogle();
    ScanScreenModel &screen = make();
    enter(kDune);
    ASSERT_TRUE(waitUntil([&] { return scan.lookup.googleRequests(kDune) == 1; }));
    // Sends the lifecycle signal directly, so its effects can be checked on the next lines without
    // waiting.
    lifecycle.leave();
    EXPECT_TRUE(screen.paused());
    EXPECT_FALSE(screen.busy());
    EXPECT_EQ(screen.status(), QStringLiteral("Lookup interrupted. Ready for another ISBN."));

    // A code while paused is ignored.
    const QString other = FakeLookupServer::isbn13(9);
    enter(other);
    EXPECT_EQ(screen.status(), QStringLiteral("Lookup interrupted. Ready for another ISBN."));
    // A code entered while paused does not even replace the last ISBN.
    EXPECT_EQ(screen.lastIsbn(), kDune);

    scan.lookup.releaseGoogle();
    letTheAnswerArrive(kDune);
    EXPECT_TRUE(scan.screen->ui.hostedDialogs.isEmpty());
    // Checked after the held answer was handled, which gave a wrongly accepted code time to send
    // its request.
    EXPECT_EQ(scan.lookup.googleRequests(other), 0);

    lifecycle.resume();
    EXPECT_FALSE(screen.paused());
    // The same code that was ignored while paused is accepted now, so the pause alone had blocked
    // it.
    enter(other);
    EXPECT_EQ(screen.status(), kLooking);
}

TEST_F(ScanScreenTest, LeavingTheForegroundWithTheSheetOpenLeavesSheetAndLookupAlone)
{
    scan.lookup.found(kDune, QStringLiteral("Dune"));
    ScanScreenModel &screen = make();
    enter(kDune);
    ASSERT_TRUE(waitForSheet());
    // The sheet is already open here, so unlike a running lookup there is nothing to drop: busy,
    // away and the status all stay as they were.
    lifecycle.leave();
    EXPECT_TRUE(screen.paused());
    EXPECT_TRUE(screen.busy());
    EXPECT_TRUE(screen.away());
    EXPECT_EQ(screen.status(), kFound);
    ASSERT_NE(openSheet(), nullptr);

    lifecycle.resume();
    // The save must still work after the return, which shows that the model kept waiting for this
    // sheet.
    openSheet()->add();
    ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
    EXPECT_EQ(screen.status(), QStringLiteral("Book saved to your library. Ready for another."));
}

TEST_F(ScanScreenTest, ALibrarySwitchDropsTheRunningLookup)
{
    scan.lookup.found(kDune, QStringLiteral("Dune"));
    scan.lookup.holdGoogle();
    ScanScreenModel &screen = make();
    enter(kDune);
    ASSERT_TRUE(waitUntil([&] { return scan.lookup.googleRequests(kDune) == 1; }));

    // Changing the selection is not enough for the test; the other library also has to be open
    // before the model's state is checked.
    scan.registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(scan.fixture.openOn(QStringLiteral("recovered-v1")));
    EXPECT_FALSE(screen.busy());
    // The lookup has been dropped by now, but the message may follow later and is polled for.
    ASSERT_TRUE(waitUntil([&] {
        return screen.status() == QStringLiteral("Library changed. Review the destination before scanning again.");
    }));

    scan.lookup.releaseGoogle();
    letTheAnswerArrive(kDune);
    EXPECT_TRUE(scan.screen->ui.hostedDialogs.isEmpty());
}

TEST_F(ScanScreenTest, DisposalDropsTheRunningLookup)
{
    scan.lookup.found(kDune, QStringLiteral("Dune"));
    scan.lookup.holdGoogle();
    make();
    enter(kDune);
    ASSERT_TRUE(waitUntil([&] { return scan.lookup.googleRequests(kDune) == 1; }));
    // Destroys the model while its lookup is suspended. The late answer must neither open a sheet
    // nor touch the destroyed object.
    model.reset();
    scan.lookup.releaseGoogle();
    // Works without a model because the helper uses only the fixture's server and registry.
    letTheAnswerArrive(kDune);
    EXPECT_TRUE(scan.screen->ui.hostedDialogs.isEmpty());
}

TEST_F(ScanScreenTest, BatchModeQueuesForTheScreensShelfWithoutALookup)
{
    ScanScreenModel &screen = make(QStringLiteral("wishlist"));
    EXPECT_EQ(screen.title(), QStringLiteral("Scan"));
    EXPECT_EQ(screen.batchToggleTip(), QStringLiteral("Turn batch mode on"));
    EXPECT_EQ(screen.submitLabel(), QStringLiteral("Look up"));
    screen.setBatchMode(true);
    EXPECT_EQ(screen.title(), QStringLiteral("Batch scan"));
    EXPECT_EQ(screen.batchToggleTip(), QStringLiteral("Turn batch mode off"));
    EXPECT_EQ(screen.submitLabel(), QStringLiteral("Queue ISBN"));

    enter(QStringLiteral("0-441-01359-7"));
    EXPECT_TRUE(screen.busy());
    // The toggle is off while the queueing runs.
    screen.setBatchMode(false);
    // Still on: a change of mode is ignored while the screen is busy.
    EXPECT_TRUE(screen.batchMode());
    ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
    EXPECT_EQ(screen.status(),
              QStringLiteral("ISBN queued for your wishlist. Scan another or open the batch queue."));
    EXPECT_FALSE(screen.error());
    EXPECT_EQ(scan.lookup.requests(), 0);
    ASSERT_TRUE(waitUntil([&] { return scan.haptics->played.size() == 1; }));
    EXPECT_EQ(scan.haptics->played[0], HapticKind::selectionClick);

    QList<ScanBatchItem> queued = queuedItems();
    ASSERT_EQ(queued.size(), 1);
    // The queue stores the converted 13-digit form, not the text that was typed.
    EXPECT_EQ(queued[0].isbn(), kDune);
    EXPECT_EQ(queued[0].list(), BookList::wishlist);
    EXPECT_EQ(queued[0].status(), ScanBatchItem::pending);
    EXPECT_EQ(queued[0].message(), std::nullopt);

    // An invalid code queues nothing.
    enter(QStringLiteral("036000291452"));
    EXPECT_TRUE(screen.error());
    EXPECT_EQ(screen.status(), QStringLiteral("That is not a valid book ISBN. Check the digits; UPC and other "
                                              "product codes are not book ISBNs."));
    ASSERT_TRUE(waitUntil([&] { return scan.haptics->played.size() == 2; }));
    EXPECT_EQ(scan.haptics->played[1], HapticKind::heavyImpact);
    // The count is unchanged, so validation comes before the write in batch mode too.
    EXPECT_EQ(queuedItems().size(), 1);

    // The same ISBN again is a second item: duplicates are found when processed.
    enter(kDune);
    ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
    queued = queuedItems();
    ASSERT_EQ(queued.size(), 2);
    // Each scan gets its own id, which lets two items with one ISBN be processed and reported
    // separately.
    EXPECT_NE(queued[1].id(), queued[0].id());
    EXPECT_FALSE(screen.hasLastIsbn()) << "queueing starts no lookup";
}

TEST_F(ScanScreenTest, AFailedQueueingAsksForARetryWithoutACue)
{
    std::shared_ptr<AppDatabase> db = scan.registry().facet<LibraryFacet>().database();
    runTask(toTask(db->run([](Connection &c) {
        // Queueing inserts into this table, so the aborted insert makes it fail. The trigger is
        // temporary and belongs to this connection only; reading the queue still works.
        c.exec("CREATE TEMP TRIGGER refuse_queueing BEFORE INSERT ON scope_sync_state "
               "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    })));
    ScanScreenModel &screen = make();
    screen.setBatchMode(true);
    enter(kDune);
    ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
    EXPECT_EQ(screen.status(), QStringLiteral("Could not queue this ISBN. Please retry."));
    // A failed write is told through the status alone. The error flag stays for rejected codes and
    // failed lookups.
    EXPECT_FALSE(screen.error());
    // Absence cannot be waited for, so a wrongly played cue gets some time to show up first.
    test::settleEvents(50);
    EXPECT_TRUE(scan.haptics->played.empty());
    EXPECT_TRUE(queuedItems().isEmpty());

    // Once the write works again the next scan is queued.
    runTask(toTask(db->run([](Connection &c) { c.exec("DROP TRIGGER refuse_queueing"); })));
    // The same model and the same code: the earlier failure left nothing behind that blocks a new
    // attempt.
    enter(kDune);
    ASSERT_TRUE(waitUntil([&] { return !screen.busy(); }));
    EXPECT_EQ(screen.status(),
              QStringLiteral("ISBN queued for your library. Scan another or open the batch queue."));
    EXPECT_EQ(queuedItems().size(), 1);
}
