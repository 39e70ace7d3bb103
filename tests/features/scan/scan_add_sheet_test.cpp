// The add sheet over a real library: the save to the chosen shelf, the
// duplicate guard and its two ways out, the library-changed guard and a
// failed save.
#include "features/scan/book_add_sheet.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/library_scope.h"
#include "features/scan/scan_fixture.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/startup_chain.h"
#include "support/async.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// Drives the add-book sheet over a temporary library. Each test calls open(), which starts a
// coroutine that stays suspended until the sheet closes and then records its result in the
// fixture's outcome. The test acts on the returned sheet and waits either for outcome.done or,
// when the sheet stays open, for its message. What was written is read back through the
// repository, while the fake screen and the recording haptics show questions, navigation and cues.
const QString kDuneIsbn = QStringLiteral("9780441013593");

// Only the ISBN varies between calls, so two default calls describe the same edition and trip the
// duplicate guard. Pass std::nullopt for an edition without one.
BookInfo dune(std::optional<QString> isbn = kDuneIsbn)
{
    return BookInfo({.isbn = isbn,
                     .title = QStringLiteral("Dune"),
                     .authors = {QStringLiteral("Frank Herbert")},
                     .description = QStringLiteral("Desert planet."),
                     .source = QStringLiteral("Google Books")});
}

// Both parameters are taken by value because the coroutine frame must own them across the
// co_await.
QCoro::Task<void> sheetTestSql(std::shared_ptr<AppDatabase> db, std::string sql)
{
    auto job = db->run([](Connection &c, const std::string &text) { c.execute(text); }, sql);
    co_await job;
}

// The separate flag tells a sheet that is still open from one that closed without adding: both
// leave result empty.
struct SheetOutcome {
    bool done = false;
    std::optional<AddBookResult> result;
};

// Writes through out when the sheet closes, so the target must outlive the sheet. The fixture
// passes its own member for that reason.
QCoro::Task<void> runSheet(ScreenContext *context, BookInfo edition, BookList list, SheetOutcome *out)
{
    out->result = co_await showBookAddSheet(context, std::move(edition), list);
    // Set last, so a waiter that sees done can already read result.
    out->done = true;
}

class AddSheetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scan.start()); }
    // Sheets left open are dismissed while their waiters still stand.
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, and then screen may never have been created.
        if (scan.screen) {
            while (scan.screen->ui.dismissHostedDialog()) {
            }
        }
        // Lets the resumed runSheet coroutines write their outcome before the members they point
        // to are destroyed.
        test::settleEvents(20);
    }

    // Returns the sheet without waiting, which works because a QCoro task runs at once up to its
    // first suspension. An earlier sheet must have closed first, since both would report into the
    // same outcome.
    BookAddSheet *open(BookInfo edition = dune(), BookList list = BookList::library)
    {
        outcome = SheetOutcome{};
        driver = runSheet(&scan.screen->context, std::move(edition), list, &outcome);
        return scan.screen->ui.openHostedDialog<BookAddSheet>();
    }
    // Reads both shelves of whichever library is open at the time of the call.
    QList<Book> copies() { return runTask(scan.registry().facet<BooksFacet>().bookRepository()->getAll()); }
    void waitSaved(BookAddSheet *sheet)
    {
        // Testing done first keeps the sheet from being touched once it has closed. A timeout only
        // leaves this helper; the test itself goes on.
        ASSERT_TRUE(waitUntil([&] { return outcome.done || (!sheet->saving() && !sheet->message().isEmpty()); }));
    }

    test::ScanFixture scan;
    SheetOutcome outcome;
    // A placeholder that finishes immediately, there to give the member a value until open()
    // replaces it.
    QCoro::Task<void> driver = [] () -> QCoro::Task<void> { co_return; }();
};

} // namespace

TEST_F(AddSheetTest, SavesToTheChosenShelfOnceAndClosesWithTheCreatedCopy)
{
    BookAddSheet *sheet = open();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->addLabel(), QStringLiteral("Add to Library"));
    // Index 0 is the library and index 1 the wishlist.
    sheet->setListIndex(1);
    EXPECT_EQ(sheet->addLabel(), QStringLiteral("Add to Wishlist"));
    sheet->add();
    // True without running the event loop: add() marks the save as running before it first
    // suspends.
    EXPECT_TRUE(sheet->saving());
    EXPECT_EQ(sheet->addLabel(), QStringLiteral("Saving…"));
    // A second press while the save runs does nothing.
    sheet->add();
    sheet->setListIndex(0);
    EXPECT_EQ(sheet->list(), BookList::wishlist);

    ASSERT_TRUE(waitUntil([&] { return outcome.done; }));
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_TRUE(outcome.result->created());
    const QList<Book> held = copies();
    // Two presses of add() left a single copy.
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held[0].id, outcome.result->id());
    EXPECT_EQ(held[0].list, BookList::wishlist);
    EXPECT_EQ(held[0].isbn, kDuneIsbn);
    // The cue is not part of the sheet's result and may come after done, so it gets its own wait.
    ASSERT_TRUE(waitUntil([&] { return !scan.haptics->played.empty(); }));
    EXPECT_EQ(scan.haptics->played, std::vector<HapticKind>{HapticKind::mediumImpact});
}

TEST_F(AddSheetTest, AWishlistCopyOfTheEditionIsReportedAndNothingIsWritten)
{
    // Stored directly through the repository, so the sheet's cue is the only one recorded. The
    // copy sits on the other shelf, which shows that the guard looks at both.
    runTask(scan.registry().facet<BooksFacet>().bookRepository()->addFromInfoResult(dune(), BookList::wishlist));
    BookAddSheet *sheet = open(dune(), BookList::library);
    ASSERT_NE(sheet, nullptr);
    sheet->add();
    waitSaved(sheet);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(sheet->message(), QStringLiteral("This edition is already in your Wishlist."));
    ASSERT_TRUE(sheet->hasDuplicate());
    EXPECT_EQ(*sheet->duplicateId(), copies().at(0).id);
    EXPECT_EQ(copies().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return !scan.haptics->played.empty(); }));
    EXPECT_EQ(scan.haptics->played, std::vector<HapticKind>{HapticKind::lightImpact});
}

TEST_F(AddSheetTest, AnotherCopyAsksFirstAndWritesOnlyWhenConfirmed)
{
    runTask(scan.registry().facet<BooksFacet>().bookRepository()->addFromInfoResult(dune(), BookList::library));
    BookAddSheet *sheet = open();
    sheet->add();
    waitSaved(sheet);
    ASSERT_TRUE(sheet->hasDuplicate());
    const QString duplicateMessage = sheet->message();
    EXPECT_EQ(duplicateMessage, QStringLiteral("This edition is already in your Library."));

    // Cancel in the confirmation (the fake dismisses an unscripted dialog too).
    scan.screen->ui.dialogAnswers.enqueue(QStringLiteral("cancel"));
    // Awaited directly because a cancelled question changes neither message nor outcome, leaving
    // nothing to poll for.
    runTask(sheet->_save(true));
    ASSERT_EQ(scan.screen->ui.dialogs.size(), 1);
    const DialogRequest question = scan.screen->ui.dialogs[0];
    EXPECT_EQ(question.title, QStringLiteral("Add another physical copy?"));
    EXPECT_EQ(question.message,
              QStringLiteral("This creates a separate copy of the same edition. Your existing book stays unchanged."));
    ASSERT_EQ(question.actions.size(), 2);
    EXPECT_EQ(question.actions[0].label, QStringLiteral("Cancel"));
    EXPECT_EQ(question.actions[1].label, QStringLiteral("Add separate copy"));
    // No answer is queued this time, so this run covers the dismissed dialog.
    runTask(sheet->_save(true));
    EXPECT_EQ(copies().size(), 1);
    EXPECT_EQ(sheet->message(), duplicateMessage);
    EXPECT_FALSE(outcome.done);

    scan.screen->ui.dialogAnswers.enqueue(question.actions[1].id);
    sheet->addAnotherCopy();
    ASSERT_TRUE(waitUntil([&] { return outcome.done; }));
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_TRUE(outcome.result->created());
    EXPECT_EQ(copies().size(), 2);
}

TEST_F(AddSheetTest, OpenExistingCopyClosesWithoutAResultAndOpensTheCopy)
{
    const AddBookResult existing =
        runTask(scan.registry().facet<BooksFacet>().bookRepository()->addFromInfoResult(dune(), BookList::library));
    BookAddSheet *sheet = open();
    sheet->add();
    waitSaved(sheet);
    sheet->openExisting();
    ASSERT_TRUE(waitUntil([&] { return outcome.done; }));
    // Done with an empty result: the caller learns that nothing was added.
    EXPECT_FALSE(outcome.result.has_value());
    EXPECT_EQ(scan.screen->navigator.visited, QStringList{QStringLiteral("/book/%1").arg(existing.id())});
}

TEST_F(AddSheetTest, ALibrarySwitchUnderTheSheetWritesNothing)
{
    BookAddSheet *sheet = open();
    const std::shared_ptr<AppDatabase> opened = scan.registry().facet<LibraryFacet>().database();
    ASSERT_EQ(sheet->openedDatabase(), opened);

    scan.registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(scan.fixture.openOn(QStringLiteral("recovered-v1")));
    // The sheet still holds the database it was opened with, and the save compares that with the
    // one now open.
    runTask(sheet->_save(false));
    EXPECT_EQ(sheet->message(), QStringLiteral("The library changed. Close this preview and try again."));
    EXPECT_FALSE(sheet->saving());
    // This reads the recovered library; the check after switching back reads the local one.
    EXPECT_TRUE(copies().isEmpty());

    // Confirming another copy checks again after the question.
    scan.registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(scan.fixture.openOn(QStringLiteral("local-v1")));
    EXPECT_TRUE(copies().isEmpty());
    EXPECT_FALSE(outcome.done);
}

TEST_F(AddSheetTest, AFailedSaveKeepsThePreviewAndSaysSo)
{
    // SQLite keeps a TEMP trigger on the connection that created it, so it must be made through
    // the same database object the save uses. Reads still work, so the duplicate check passes and
    // only the insert fails.
    runTask(sheetTestSql(scan.registry().facet<LibraryFacet>().database(),
                         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON books BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    BookAddSheet *sheet = open();
    // Moves off the default shelf, so the later check proves that a failure keeps the choice.
    sheet->setListIndex(1);
    sheet->add();
    waitSaved(sheet);
    EXPECT_EQ(sheet->message(), QStringLiteral("Could not save this book. Your preview is still here; please retry."));
    EXPECT_FALSE(sheet->saving());
    EXPECT_EQ(sheet->list(), BookList::wishlist);
    EXPECT_FALSE(outcome.done);
    ASSERT_TRUE(waitUntil([&] { return !scan.haptics->played.empty(); }));
    EXPECT_EQ(scan.haptics->played, std::vector<HapticKind>{HapticKind::heavyImpact});
}

TEST_F(AddSheetTest, TheIsbnLineShowsOnlyTheSourceForAnEditionWithoutIsbn)
{
    BookAddSheet *sheet = open();
    EXPECT_EQ(sheet->isbnLine(), QStringLiteral("ISBN 9780441013593 · Google Books"));
    EXPECT_EQ(sheet->authorLine(), QStringLiteral("Frank Herbert"));
    EXPECT_EQ(sheet->description(), QStringLiteral("Desert planet."));
    EXPECT_TRUE(sheet->coverUrl().isEmpty());
    sheet->cancel();
    // The first sheet has to be finished before open() resets the shared outcome.
    ASSERT_TRUE(waitUntil([&] { return outcome.done; }));
    EXPECT_FALSE(outcome.result.has_value());

    BookAddSheet *without = open(dune(std::nullopt));
    EXPECT_EQ(without->isbnLine(), QStringLiteral("Google Books"));
}
