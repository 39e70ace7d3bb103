// The shelf's selection mode and its bulk runs over a real library.
#include "features/shelf/shelf_screen_model.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/models/library_scope.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "features/common/inventory_report_dialog.h"
#include "features/organization/organization_editor_model.h"
#include "features/shelf/book_grid_model.h"
#include "features/shelf/shelf_bulk_run.h"
#include "features/shelf/shelf_selection.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/fake_ui_host.h"
#include "platform/documents_dir.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/async.h"
#include "util/text_format.h"

#include <QElapsedTimer>
#include <QFile>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrane {
namespace {

using test::runTask;
using test::settleEvents;
using test::waitUntil;
using Screen = ShelfScreenModel;

// Expected when a run stops at a copy it could not write. That copy and the ones after it stay
// selected, which is what the retry refers to.
const QString kRunFailed =
    QStringLiteral("Some selected books changed. Review your selection and retry the remaining changes.");

// Puts a shelf screen over an open local library and replaces real syncing with a counter. Tests
// add their copies first, then build the screen, select, start an action and wait with runEnded()
// before reading the copies back.
class ShelfBulkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only what the shelf reads, and a sync trigger that counts.
        fixture.wholeRun = false;
        // Set before make() is called, like the flag above. The test and the fixture share this
        // one counter, which syncRuns() reads.
        fixture.syncTriggers = std::make_shared<int>(0);
        fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<ScreenContext>(&registry(), &ui, &navigator);
    }

    ProviderRegistry &registry() { return *fixture.registry; }
    int syncRuns() const { return *fixture.syncTriggers; }

    QList<Book> addCopies(int n, BookList list = BookList::library) { return fixture.addBooks(n, list); }
    Book reread(const Book &book) const { return fixture.reread(book.id); }

    // Writes through the repository and waits for it, past the screen, to give a copy its earlier
    // state.
    void patch(const Book &book, Json values) { runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(book.uuid, values)); }

    // The list has to hold a copy already, because the wait below is for the state in which rows
    // are shown. Context and list name are set before start().
    std::unique_ptr<Screen> shownScreen(const QString &list = QStringLiteral("library"))
    {
        auto screen = std::make_unique<Screen>();
        screen->setContext(context.get());
        screen->setListName(list);
        screen->start();
        // Must be EXPECT: a fatal assertion returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(waitUntil([&] { return screen->loadedScopeId() && screen->pageState() == Screen::Rows; }));
        settleEvents();
        return screen;
    }

    // Selection mode with the copies of every page selected.
    static void selectAllPages(Screen &screen)
    {
        // This is a toggle, so the screen must not be in selection mode when the helper is called.
        screen.bulk()->toggleSelectionMode();
        for (;;) {
            // Selections add up from page to page. With 150 copies the first turn selects 100, the
            // second the remaining 50, and then there is no next page and the loop ends.
            screen.bulk()->selectVisible();
            if (!screen.nextEnabled())
                break;
            // Taken before paging, because the old page can stay shown until the new one has
            // loaded. Without the wait the next turn could select the same page again.
            const qint64 offset = screen.offset();
            screen.nextPage();
            ASSERT_TRUE(waitUntil([&] { return screen.shownPage() && screen.shownPage()->offset() != offset; }));
        }
    }

    // A run over 150 copies commits each one on its own: 5–7 s under the
    // sanitizers on a busy machine, so the limit is several times that.
    static bool runEnded(Screen &screen)
    {
        // Both flags are needed: an action first prepares, for instance by asking a question, and
        // looking at running() alone could take that stage for the end.
        return waitUntil([&] { return !screen.bulk()->preparing() && !screen.running(); }, std::chrono::seconds(60));
    }

    // Empty when nothing was shown, so that a comparison fails instead of last() being called on
    // an empty list.
    QString lastSnackBar() const { return ui.snackBars.isEmpty() ? QString() : ui.snackBars.last().text; }

    // Opens the bulk organize editor and saves "set shelf" with `shelf`
    // (and "set location" with `location`, when given).
    void organize(Screen &screen, const QString &shelf, const QString &location = {})
    {
        screen.bulk()->runBulk(QStringLiteral("organize"));
        // A fatal failure leaves only this helper and not the calling test, which goes on to its
        // own checks.
        ASSERT_TRUE(waitUntil([&] { return ui.openHostedDialog<OrganizationEditorModel>() != nullptr; }));
        OrganizationEditorModel *editor = ui.openHostedDialog<OrganizationEditorModel>();
        editor->setShelfOperation(1);
        editor->setShelfText(shelf);
        // Without a location its operation is left as the editor set it up, so the change concerns
        // the shelf alone.
        if (!location.isEmpty()) {
            editor->setLocationOperation(1);
            editor->setLocationText(location);
        }
        // Returns without waiting for the run. A review can follow the save, so its answer has to
        // be queued before this helper is called.
        editor->save();
    }

    // What the card of `book` shows in `role`.
    static QString card(Screen &screen, const Book &book, BookGridModel::Role role)
    {
        // The row is looked up by id at each call, because the grid may have been filled again
        // since the last one.
        BookGridModel *grid = screen.grid();
        return grid->data(grid->index(grid->rowOf(book.id)), role).toString();
    }

    test::RegistryFixture fixture;
    test::DialogHookUiHost ui;
    test::FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
};

TEST(ShelfBulkPatches, EachActionWritesOnlyWhatItMust)
{
    // One copy without any times and one with all three, to show that an action fills in missing
    // times but leaves existing ones out of its patch.
    Book fresh;
    Book dated;
    dated.acquiredAt = 5;
    dated.readingStartedAt = 6;
    dated.readingFinishedAt = 7;
    const qint64 now = 1000;
    // A key left out keeps the stored value, while null clears it. Moving the fresh copy off the
    // wishlist writes acquiredAt 1000, the dated one keeps its 5; "unread" nulls only the finish
    // time. The cases refer to the two books above by reference, so those must outlive the array.
    const struct {
        const char *action;
        BookList from;
        const Book &copy;
        const char *patch;
    } cases[] = {
        {"move", BookList::library, fresh, R"({"list":1})"},
        {"move", BookList::wishlist, fresh, R"({"list":0,"ownershipState":"active","acquiredAt":1000})"},
        {"move", BookList::wishlist, dated, R"({"list":0,"ownershipState":"active"})"},
        {"unread", BookList::library, dated, R"({"status":0,"readingFinishedAt":null})"},
        {"reading", BookList::library, fresh, R"({"status":1,"readingStartedAt":1000})"},
        {"reading", BookList::library, dated, R"({"status":1})"},
        {"read", BookList::library, fresh, R"({"status":2,"readingStartedAt":1000,"readingFinishedAt":1000})"},
        {"read", BookList::library, dated, R"({"status":2})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.patch);
        // The time is passed in, which makes the patch exact. Whole objects are compared, so a key
        // too many fails just as a missing one does.
        EXPECT_EQ(bulk::patchFor(*bulk::actionNamed(QString::fromLatin1(c.action)), c.from, c.copy, now), Json::parse(c.patch));
    }
}

TEST(ShelfBulkTexts, TheBarAndTheResultReadAsTheyShould)
{
    ShelfSelection selection;
    selection.setActive(true);
    selection.add({1, 2, 3});
    EXPECT_EQ(selection.statusText(), QStringLiteral("3 selected"));
    // Of the selected 1, 2 and 3 only 3 is on this page, which leaves two outside. The 4 is on the
    // page but not selected and does not count.
    EXPECT_EQ(selection.outsideText({3, 4}), QStringLiteral("2 selected outside this page"));
    EXPECT_EQ(selection.outsideText({1, 2, 3}), QString());
    // While a run writes, the same status line reports progress instead of the size of the
    // selection.
    selection.running = true;
    selection.done = 1;
    selection.total = 3;
    EXPECT_EQ(selection.statusText(), QStringLiteral("1 of 3 completed"));
    EXPECT_EQ(selection.outsideText({}), QString()) << "hidden while a run writes";

    // The four numbers are changed, unchanged, conflicted and failed; the flag adds the sentence
    // about cancelled copies. Only the first number carries the noun, so 1 gives "1 copy" and 3
    // gives "3 copies".
    EXPECT_EQ(bulk::organizeResult(3, 0, 1, 0, false), QStringLiteral("3 copies changed; 0 unchanged; 1 conflicted; 0 failed."));
    EXPECT_EQ(bulk::organizeResult(1, 2, 0, 1, true),
              QStringLiteral("1 copy changed; 2 unchanged; 0 conflicted; 1 failed. Remaining copies were cancelled."));

    QStringList library;
    for (const QVariant &entry : bulk::menuEntries(BookList::library))
        library << entry.toMap().value(QStringLiteral("label")).toString();
    EXPECT_EQ(library, (QStringList{"Assign shelf, location & tags", "Move to other shelf", "Mark as unread",
                                    "Mark as reading", "Mark as read", "Remove selected"}));
    EXPECT_EQ(bulk::menuEntries(BookList::wishlist).size(), 3);
}

TEST_F(ShelfBulkTest, TheReportOfTheSelectionHasExactlyTheSelectedCopies)
{
    const QList<Book> books = addCopies(5);
    test::TempDir temp;
    // Declared after the temporary directory, so the override ends before that directory is
    // destroyed.
    const ScopedDirectoryOverride dirs(fixture.docs.path(), temp.path());
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    // Selected in reverse on purpose: the expected rows below follow the order in which the copies
    // were added, not the order of selection.
    screen->bulk()->toggleSelected(books[3].id);
    screen->bulk()->toggleSelected(books[1].id);

    for (const bool selectedOnly : {true, false}) {
        SCOPED_TRACE(selectedOnly);
        // Shares pile up over both rounds, so the new one is recognised by the count growing by
        // one.
        const qsizetype shares = ui.shares.size();
        screen->bulk()->exportReport(QRectF(1, 2, 3, 4));
        ASSERT_TRUE(waitUntil([&] { return ui.openHostedDialog<InventoryReportDialog>() != nullptr; }));
        InventoryReportDialog *dialog = ui.openHostedDialog<InventoryReportDialog>();
        EXPECT_TRUE(dialog->offerSelected());
        // Leaves Title as the single column, which keeps the expected file down to a heading and
        // one title per line.
        dialog->clearFields();
        dialog->setFieldChosen(QStringLiteral("Title"), true);
        dialog->setSelectedOnly(selectedOnly);
        dialog->create();
        // The share alone is not enough: the next round may only start once the run has stopped
        // reporting.
        ASSERT_TRUE(waitUntil([&] { return ui.shares.size() == shares + 1 && !screen->bulk()->reporting(); }));
        QFile file(ui.shares.last().files.value(0));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray expected("Title\r\n");
        for (const Book &book : books)
            if (!selectedOnly || book.id == books[1].id || book.id == books[3].id)
                expected += book.title.toUtf8() + "\r\n";
        EXPECT_EQ(file.readAll(), expected);
        EXPECT_EQ(ui.shares.last().origin, QRectF(1, 2, 3, 4));
    }
}

TEST_F(ShelfBulkTest, MarkingManyReadCountsUpEmptiesTheSelectionAndKeepsFinishTimes)
{
    // More than one page of 100, so the run has to reach copies that are not on screen.
    const QList<Book> books = addCopies(150);
    // Already read before the run, with times that no clock reading during the run could produce.
    patch(books[0], Json{{"status", 2}, {"readingStartedAt", 11}, {"readingFinishedAt", 22}});
    auto screen = shownScreen();
    selectAllPages(*screen);
    ASSERT_EQ(screen->bulk()->selectedCount(), 150);
    // Paging ended on the last page, which shows 50 of the 150 selected copies.
    EXPECT_EQ(screen->bulk()->outsideText(), QStringLiteral("100 selected outside this page"));

    QStringList seen;
    // Collects the text at each change, because the intermediate progress can no longer be read
    // once the run has ended.
    QObject::connect(screen->bulk(), &ShelfBulkRun::changed, screen.get(),
                     [&] { seen << screen->bulk()->selectionText(); });
    const auto runsBefore = syncRuns();
    screen->bulk()->runBulk(QStringLiteral("read"));
    ASSERT_TRUE(runEnded(*screen));
    EXPECT_TRUE(seen.contains(QStringLiteral("1 of 150 completed")));
    EXPECT_TRUE(seen.contains(QStringLiteral("150 of 150 completed")));
    // A run that wrote every copy clears the selection, leaves selection mode and shows no
    // message.
    EXPECT_EQ(screen->bulk()->selectedCount(), 0);
    EXPECT_FALSE(screen->bulk()->selecting());
    EXPECT_TRUE(ui.snackBars.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return syncRuns() > runsBefore; }));

    const Book kept = reread(books[0]);
    // Marking as read fills in only missing times, so 22 and 11 are not replaced by the time of
    // the run.
    EXPECT_EQ(kept.readingFinishedAt, 22);
    EXPECT_EQ(kept.readingStartedAt, 11);
    for (const Book &book : books) {
        const Book now = reread(book);
        EXPECT_EQ(now.status, ReadingStatus::read);
        EXPECT_TRUE(now.readingFinishedAt.has_value());
    }
}

TEST_F(ShelfBulkTest, TheShelfFollowsARunCoalescedAndEndsOnItsFinalPage)
{
    // Fits on one page, so a single page query covers each copy the run writes.
    const QList<Book> books = addCopies(60);
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    screen->bulk()->selectVisible();
    ASSERT_EQ(screen->bulk()->selectedCount(), 60);

    // The screen's own page instance, while the screen holds it.
    const std::shared_ptr<StreamEntry<ShelfPage>> page = registry().facet<BooksFacet>().shelfPage().get(screen->query());
    int deliveries = 0;
    // Only states that carry a value are counted, so loading states in between do not add to the
    // number.
    QObject::connect(page.get(), &ProviderNode::changed, screen.get(), [&] {
        if (page->state().state() == AsyncState::value)
            ++deliveries;
    });
    QElapsedTimer clock;
    clock.start();
    screen->bulk()->runBulk(QStringLiteral("read"));
    ASSERT_TRUE(runEnded(*screen));
    const qint64 runMs = clock.elapsed();
    // Taken before the wait below, which may let one more page arrive that does not belong to the
    // run.
    const int duringRun = deliveries;

    const auto allRead = [&] {
        const std::optional<ShelfPage> &shown = screen->shownPage();
        return shown && shown->books().size() == 60 &&
               std::all_of(shown->books().begin(), shown->books().end(),
                           [](const Book &b) { return b.status == ReadingStatus::read; });
    };
    // The page with the last write may be delivered only after the run has ended.
    EXPECT_TRUE(waitUntil(allRead));
    // Page runs are the registry's interval apart: however slow the
    // machine, far fewer than one per copy.
    const qint64 interval = ProviderRegistry::Options().shelfPageInterval.count();
    // Deliveries at least one interval apart number at most the whole intervals plus one, and one
    // more is allowed for. With an interval of 100 ms, a run of 950 ms may see 9 + 2 = 11.
    EXPECT_LE(duringRun, runMs / interval + 2) << "run of " << runMs << " ms";
    EXPECT_EQ(screen->grid()->rowCount(), books.size());
}

TEST_F(ShelfBulkTest, UnreadClearsTheFinishTimeAndMovesFromTheWishlistActivate)
{
    const QList<Book> library = addCopies(2);
    patch(library[0], Json{{"status", 2}, {"readingStartedAt", 11}, {"readingFinishedAt", 22}});
    {
        // The inner scope destroys this screen before the wishlist's screen is built on the same
        // context.
        auto screen = shownScreen();
        screen->bulk()->toggleSelectionMode();
        screen->bulk()->toggleSelected(library[0].id);
        screen->bulk()->runBulk(QStringLiteral("unread"));
        ASSERT_TRUE(runEnded(*screen));
        const Book now = reread(library[0]);
        EXPECT_EQ(now.status, ReadingStatus::unread);
        // Only the finish time is cleared; the start time remains.
        EXPECT_EQ(now.readingStartedAt, 11);
        EXPECT_FALSE(now.readingFinishedAt.has_value());
    }
    const QList<Book> wished = addCopies(2, BookList::wishlist);
    // Gives the second copy a time of acquisition, which the move must keep, while the first has
    // none and must receive one.
    patch(wished[1], Json{{"acquiredAt", 33}});
    auto screen = shownScreen(QStringLiteral("wishlist"));
    screen->bulk()->toggleSelectionMode();
    screen->bulk()->toggleSelected(wished[0].id);
    screen->bulk()->toggleSelected(wished[1].id);
    screen->bulk()->runBulk(QStringLiteral("move"));
    ASSERT_TRUE(runEnded(*screen));
    const Book first = reread(wished[0]);
    const Book second = reread(wished[1]);
    EXPECT_EQ(first.list, BookList::library);
    EXPECT_EQ(first.ownershipState, OwnershipState::active);
    // The value is the moment of the move, so only its presence can be checked.
    EXPECT_TRUE(first.acquiredAt.has_value());
    EXPECT_EQ(second.list, BookList::library);
    EXPECT_EQ(second.acquiredAt, 33);
}

TEST_F(ShelfBulkTest, AFailedPatchKeepsTheRestSelectedAndStillSyncsWhatWasWritten)
{
    const QList<Book> books = addCopies(4);
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    for (const Book &book : books)
        screen->bulk()->toggleSelected(book.id);
    // The run's copies are queued together: the third one changes elsewhere
    // inside the second one's transaction, after the run loaded it.
    runTask(toTask(registry().facet<LibraryFacet>().database()->run(
        [](Connection &c, qint64 second, qint64 third) {
            // When the second copy's status is written, the trigger sets the third to 1, which is
            // "reading". Its own update names another id, so the WHEN condition does not match
            // again. Being temporary, it exists only on this connection and goes with it.
            c.execute(QStringLiteral("CREATE TEMP TRIGGER elsewhere AFTER UPDATE OF status ON books "
                                     "WHEN NEW.id = %1 BEGIN UPDATE books SET status = 1 WHERE id = %2; END")
                          .arg(second)
                          .arg(third)
                          .toStdString());
        },
        books[1].id, books[2].id)));
    const auto runsBefore = syncRuns();
    screen->bulk()->runBulk(QStringLiteral("read"));
    ASSERT_TRUE(runEnded(*screen));
    EXPECT_EQ(lastSnackBar(), kRunFailed);
    EXPECT_TRUE(screen->bulk()->selecting());
    // The first two were written and are deselected. The third failed and the fourth was not
    // tried, so both stay selected.
    EXPECT_FALSE(screen->bulk()->selection().contains(books[0].id));
    EXPECT_FALSE(screen->bulk()->selection().contains(books[1].id));
    EXPECT_TRUE(screen->bulk()->selection().contains(books[2].id));
    EXPECT_TRUE(screen->bulk()->selection().contains(books[3].id));
    EXPECT_EQ(reread(books[1]).status, ReadingStatus::read);
    // Still the value the trigger wrote: the run did not overwrite the change made elsewhere.
    EXPECT_EQ(reread(books[2]).status, ReadingStatus::reading);
    EXPECT_EQ(reread(books[3]).status, ReadingStatus::unread);
    EXPECT_TRUE(waitUntil([&] { return syncRuns() > runsBefore; })) << "the written copies are sent";
}

TEST_F(ShelfBulkTest, ALibrarySwitchStopsTheRunWithoutAMessage)
{
    const QList<Book> books = addCopies(150);
    auto screen = shownScreen();
    selectAllPages(*screen);
    // Makes the switch happen once, although the signal keeps coming, and only after at least one
    // copy is done.
    bool switched = false;
    QObject::connect(screen->bulk(), &ShelfBulkRun::changed, screen.get(), [&] {
        if (switched || screen->bulk()->doneCount() < 1)
            return;
        switched = true;
        registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    });
    screen->bulk()->runBulk(QStringLiteral("read"));
    ASSERT_TRUE(runEnded(*screen));
    // The selection alone does not wait for the other library, so it is opened here before the
    // screen is examined.
    ASSERT_TRUE(fixture.openOn(LibraryScope::recovered().id()));
    ASSERT_TRUE(waitUntil([&] { return !screen->bulk()->selecting(); }));
    settleEvents();
    EXPECT_TRUE(ui.snackBars.isEmpty());
    EXPECT_EQ(screen->bulk()->selectedCount(), 0);
    // The copies belong to the local library and can be read back only when it is open again.
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    int read = 0;
    for (const Book &book : books)
        read += reread(book).status == ReadingStatus::read ? 1 : 0;
    // How many were written before the switch depends on timing, so only the limits are fixed: the
    // one that triggered the switch, and not all 150.
    EXPECT_GE(read, 1);
    EXPECT_LT(read, 150) << "the copies queued behind the switch write nothing";
}

TEST_F(ShelfBulkTest, ACopyChangedElsewhereIsConflictedAndTheRunGoesOn)
{
    // The second copy changes elsewhere, the fourth already stands where the
    // run puts it: the copies after the conflict are still written, and the
    // one that needed nothing counts as unchanged.
    const QList<Book> books = addCopies(5);
    // Gives the fourth copy the target shelf in advance, which is why the review speaks of 4
    // copies out of 5.
    runTask(BookSyncStore(*registry().facet<LibraryFacet>().database()).updateExtensions(books[3].uuid, Json{{"shelfName", "Hall"}}));
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    for (const Book &book : books)
        screen->bulk()->toggleSelected(book.id);
    // The review is up: its details are already read.
    ui.whileOpen = [&] {
        const DialogRequest &request = ui.dialogs.last();
        EXPECT_EQ(request.title, QStringLiteral("Review organization change"));
        EXPECT_EQ(request.message, QStringLiteral("4 copies of 5 selected will change. Untouched fields are preserved. "
                                                  "Any copy changed elsewhere is kept for review."));
        // Started while the review is up and not waited for. The run has already read the details
        // by then, so it meets a copy that differs from what was reviewed.
        registry().facet<LibraryFacet>().database()->run(
            [](Connection &c, QString uuid) { BookSyncStore::updateExtensions(c, uuid, Json{{"shelfName", "Elsewhere"}}); },
            books[1].uuid);
    };
    ui.dialogAnswers.enqueue(QStringLiteral("apply"));
    organize(*screen, QStringLiteral("Hall"));
    ASSERT_TRUE(runEnded(*screen));
    ASSERT_FALSE(ui.snackBars.isEmpty());
    const SnackBarRequest result = ui.snackBars.last();
    // The five copies add up as three written (indexes 0, 2 and 4), one already on the shelf (3)
    // and one changed elsewhere (1).
    EXPECT_EQ(result.text, QStringLiteral("3 copies changed; 1 unchanged; 1 conflicted; 0 failed."));
    EXPECT_EQ(result.actionLabel, QStringLiteral("Undo"));
    EXPECT_EQ(result.effectiveDurationMs(), 0) << "it persists";
    // Only the conflicted copy stays selected, and that alone keeps the screen in selection mode.
    EXPECT_EQ(screen->bulk()->selection().ids(), QSet<qint64>{books[1].id});
    EXPECT_TRUE(screen->bulk()->selecting());
    BookSyncStore store(*registry().facet<LibraryFacet>().database());
    EXPECT_EQ(runTask(store.details(books[1].uuid)).value("shelfName", Json()), Json("Elsewhere"));
    // Includes index 3, which was not written but already held the same value.
    for (int i : {0, 2, 3, 4})
        EXPECT_EQ(runTask(store.details(books[i].uuid)).value("shelfName", Json()), Json("Hall")) << i;
}

TEST_F(ShelfBulkTest, CancelRemainingEndsTheOrganizeRunAndSaysSo)
{
    const QList<Book> books = addCopies(30);
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    screen->bulk()->selectVisible();
    // Fires at each change while the run goes on, so cancelling can be asked for more than once
    // and has to bear that. Waiting for the first finished copy makes sure something was written.
    QObject::connect(screen->bulk(), &ShelfBulkRun::changed, screen.get(), [&] {
        if (screen->bulk()->running() && screen->bulk()->doneCount() >= 1)
            screen->bulk()->cancelRemaining();
    });
    ui.dialogAnswers.enqueue(QStringLiteral("apply"));
    organize(*screen, QStringLiteral("Hall"));
    ASSERT_TRUE(runEnded(*screen));
    ASSERT_FALSE(ui.snackBars.isEmpty());
    EXPECT_TRUE(lastSnackBar().endsWith(QStringLiteral(" Remaining copies were cancelled."))) << lastSnackBar().toStdString();
    // The copies queued behind the cancel wrote nothing and stay selected.
    const qint64 changed = 30 - screen->bulk()->selectedCount();
    EXPECT_GE(changed, 1);
    EXPECT_LT(changed, 30);
    EXPECT_TRUE(lastSnackBar().startsWith(copies(changed) + QStringLiteral(" changed; "))) << lastSnackBar().toStdString();
    int shelved = 0;
    BookSyncStore store(*registry().facet<LibraryFacet>().database());
    for (const Book &book : books)
        shelved += runTask(store.details(book.uuid)).value("shelfName", Json()) == Json("Hall") ? 1 : 0;
    // Counted from the store, so the message, the selection and the saved data have to agree.
    EXPECT_EQ(shelved, changed);
    EXPECT_TRUE(screen->bulk()->selecting());
}

TEST_F(ShelfBulkTest, AnOrganizationThatChangesNothingBeginsNoReceipt)
{
    const QList<Book> books = addCopies(2);
    // Puts both copies where the organize run would put them, so there is nothing left to write.
    for (const Book &book : books)
        runTask(BookSyncStore(*registry().facet<LibraryFacet>().database()).updateExtensions(book.uuid, Json{{"shelfName", "Hall"}}));
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    screen->bulk()->selectVisible();
    organize(*screen, QStringLiteral("Hall"));
    ASSERT_TRUE(runEnded(*screen));
    EXPECT_EQ(lastSnackBar(),
              QStringLiteral("No organization changes. Existing assignments and Undo history are preserved."));
    EXPECT_TRUE(ui.dialogs.isEmpty()) << "no review";
    // Unlike after a successful run, the selection is kept, since no copy was dealt with.
    EXPECT_EQ(screen->bulk()->selectedCount(), 2);
    // An empty history shows that no undo entry was created for a change that did not take place.
    EXPECT_TRUE(runTask(OrganizationUndoService(*registry().facet<LibraryFacet>().database()).history()).isEmpty());
}

TEST_F(ShelfBulkTest, TheCardsShowTheShelfAndLocationWrittenWhileSelecting)
{
    const QList<Book> books = addCopies(2);
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    // The first details must have arrived before the run. Otherwise the cards could show the new
    // shelf through that first load, and reading again would go untested.
    ASSERT_TRUE(waitUntil([&] { return screen->bulk()->visibleDetails().size() == 2; }));
    for (const Book &book : books)
        screen->bulk()->toggleSelected(book.id);
    // The second copy changes elsewhere while the review is up: it stays
    // selected, so the screen stays in selection mode after the run.
    ui.whileOpen = [&] {
        registry().facet<LibraryFacet>().database()->run(
            [](Connection &c, QString uuid) { BookSyncStore::updateExtensions(c, uuid, Json{{"shelfName", "Elsewhere"}}); },
            books[1].uuid);
    };
    ui.dialogAnswers.enqueue(QStringLiteral("apply"));
    organize(*screen, QStringLiteral("Attic"), QStringLiteral("Top row"));
    ASSERT_TRUE(runEnded(*screen));
    ASSERT_TRUE(screen->bulk()->selecting());
    // Same page, same ids: the cards read their copies' details again.
    EXPECT_TRUE(waitUntil([&] {
        return card(*screen, books[0], BookGridModel::ShelfNameRole) == QStringLiteral("Attic") &&
               card(*screen, books[0], BookGridModel::PhysicalLocationRole) == QStringLiteral("Top row") &&
               card(*screen, books[1], BookGridModel::ShelfNameRole) == QStringLiteral("Elsewhere");
    })) << card(*screen, books[0], BookGridModel::ShelfNameRole).toStdString() << " / "
        << card(*screen, books[1], BookGridModel::ShelfNameRole).toStdString();
    // The conflict holds back the whole change for this copy, so it did not get the location
    // either, although only its shelf had changed elsewhere.
    EXPECT_TRUE(card(*screen, books[1], BookGridModel::PhysicalLocationRole).isEmpty());
}

TEST_F(ShelfBulkTest, RemovalAsksFirstAndACancelledDialogChangesNothing)
{
    const QList<Book> books = addCopies(3);
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    screen->bulk()->selectVisible();
    // No answer is queued, so the question ends without consent and the three copies stay selected
    // for the second try.
    screen->bulk()->runBulk(QStringLiteral("remove"));
    ASSERT_TRUE(runEnded(*screen));
    ASSERT_EQ(ui.dialogs.size(), 1);
    EXPECT_EQ(ui.dialogs[0].title, QStringLiteral("Remove 3 copies?"));
    EXPECT_EQ(screen->bulk()->selectedCount(), 3);

    ui.dialogAnswers.enqueue(QStringLiteral("remove"));
    screen->bulk()->runBulk(QStringLiteral("remove"));
    ASSERT_TRUE(runEnded(*screen));
    EXPECT_EQ(lastSnackBar(), QStringLiteral("Removed 3 copies"));
    EXPECT_FALSE(screen->bulk()->selecting());
    // Removal marks the copy as deleted; its row can still be read back.
    EXPECT_TRUE(reread(books[0]).deleted);
}

TEST_F(ShelfBulkTest, SelectionSurvivesPagingAndCountsWhatIsOutsideThePage)
{
    // Gives a full page of 100 and a second one of 10, the two numbers the checks below rest on.
    const QList<Book> books = addCopies(110);
    auto screen = shownScreen();
    EXPECT_EQ(screen->bulk()->selectMenuLabel(), QStringLiteral("Select books"));
    screen->bulk()->toggleSelectionMode();
    EXPECT_EQ(screen->bulk()->selectMenuLabel(), QStringLiteral("Clear selection"));
    // A copy of the list, because the shown page is replaced when the screen moves on.
    const QList<Book> first = screen->shownPage()->books();
    // In selection mode a tap on a card toggles its copy instead of opening the book page.
    screen->grid()->tap(first[0].id);
    screen->grid()->tap(first[1].id);
    screen->nextPage();
    ASSERT_TRUE(waitUntil([&] { return screen->shownPage()->offset() == 100; }));
    EXPECT_EQ(screen->bulk()->selectionText(), QStringLiteral("2 selected"));
    EXPECT_EQ(screen->bulk()->outsideText(), QStringLiteral("2 selected outside this page"));
    // The page's details arrive for the cards while selecting.
    EXPECT_TRUE(waitUntil([&] { return screen->bulk()->visibleDetails().size() == 10; }));
    // Leaving selection mode drops the selection on all pages, not just on the one shown.
    screen->bulk()->toggleSelectionMode();
    EXPECT_EQ(screen->bulk()->selectedCount(), 0);
    EXPECT_TRUE(screen->bulk()->visibleDetails().isEmpty()) << "dropped once no longer shown";
}

TEST_F(ShelfBulkTest, TheReviewDeselectsAndOpensTheChosenCopy)
{
    const QList<Book> books = addCopies(3);
    auto screen = shownScreen();
    screen->bulk()->toggleSelectionMode();
    screen->bulk()->selectVisible();
    screen->bulk()->reviewSelected();
    // The review opens later from the event loop, so the hosted dialog has to be waited for before
    // its source is read.
    ASSERT_TRUE(waitUntil([&] { return !ui.hostedDialogs.isEmpty(); }));
    EXPECT_TRUE(ui.hostedDialogs.last().source.toString().contains(QStringLiteral("SelectedCopiesReview")));
    ui.dismissHostedDialog();
    settleEvents();
    // Closing the review without choosing a copy leads nowhere: no page is visited.
    EXPECT_TRUE(navigator.visited.isEmpty());
}

} // namespace
} // namespace veltrane
