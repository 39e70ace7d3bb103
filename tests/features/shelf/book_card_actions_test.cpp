/*
 * Runs the move and delete actions of a shelf card against a library opened through the registry
 * fixture, with fakes standing in for the UI host and the navigator. The tests bind a copy to a
 * card, await one of its coroutines, then read the copy back and look at the dialogs and snack
 * bars the fake host recorded. Dialog answers must be queued before the coroutine starts, and the
 * whileOpen hook changes the surroundings between the question and its answer. Sync is judged by
 * the growth of a run counter, so that counter is read before the action.
 */
#include "features/shelf/book_card_actions.h"

#include "data/db/app_database.h"
#include "data/models/library_scope.h"
#include "data/books/book_repository.h"
#include "data/sync/sync_controller.h"
#include "features/shelf/book_grid_model.h"
#include "data/graph/provider_entries.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "support/long_text_copy.h"
#include "support/registry_fixture.h"
#include "support/shown_texts.h"
#include "util/text.h"
#include "providers/startup_chain.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/drain.h"
#include "support/fake_screen_context.h"
#include "support/fake_ui_host.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {


class BookCardActionsTest : public ::testing::Test {
protected:
    // A fatal failure in here keeps the test body from running, so the bodies may rely on an open
    // local library.
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(openOn(QStringLiteral("local-v1")));
        // The pass the sync controller schedules on its build goes by first,
        // so that only the card's passes are counted.
        syncRuns();
        // The count just read is dropped: the call was made to reach the sync controller, and the
        // pass it scheduled runs here.
        settleEvents();
        context = std::make_unique<ScreenContext>(&registry(), &ui, &navigator);
    }

    ProviderRegistry &registry() { return *fixture.registry; }

    bool openOn(const QString &id) const { return fixture.openOn(id); }

    Book add(const QString &title, BookList list = BookList::library) { return fixture.addBook(title, list); }
    Book reread(qint64 id) const { return fixture.reread(id); }

    // Binds the book directly, without a grid. Tests of the grid lookup build their card with
    // setGrid and setBookId instead.
    std::unique_ptr<BookCardActions> card(const Book &book)
    {
        auto actions = std::make_unique<BookCardActions>();
        actions->setContext(context.get());
        actions->setBook(book);
        return actions;
    }

    quint64 syncRuns() { return registry().facet<SyncFacet>().syncController()->runCalls(); }

    test::RegistryFixture fixture;
    test::DialogHookUiHost ui;
    test::FakeNavigator navigator;
    // Declared last and so destroyed first, before the registry, host and navigator it was given
    // pointers to.
    std::unique_ptr<ScreenContext> context;
};

} // namespace

TEST_F(BookCardActionsTest, MovesToTheOtherListAndStartsASync)
{
    struct Case {
        BookList from;
        BookList to;
        QString entry;
        QString icon;
        QString message;
    };
    const QList<Case> cases = {
        {BookList::library, BookList::wishlist, "Wishlist", "favorite_outlined", "Moved to Wishlist"},
        {BookList::wishlist, BookList::library, "Library", "library_books", "Moved to Library"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        // The fake host is shared by both cases, so its record is emptied to let the size check
        // below mean one message per move.
        ui.snackBars.clear();
        const Book book = add(QStringLiteral("Dune"), c.from);
        auto actions = card(book);
        // Name and icon describe where the move would lead, not the list the book is on now.
        EXPECT_EQ(actions->otherListName(), c.entry);
        EXPECT_EQ(actions->otherListIcon(), c.icon);

        const quint64 runsBefore = syncRuns();
        runTask(actions->_moveToOtherList());
        EXPECT_EQ(reread(book.id).list, c.to);
        ASSERT_EQ(ui.snackBars.size(), 1);
        EXPECT_EQ(ui.snackBars[0].text, c.message);
        EXPECT_TRUE(ui.snackBars[0].actionLabel.isEmpty());
        // The pass starts from the event loop after the move has ended, so it is waited for. Any
        // growth is enough; the number of passes is not fixed.
        EXPECT_TRUE(waitUntil([&] { return syncRuns() > runsBefore; }));
    }
}

TEST_F(BookCardActionsTest, AFailedMoveLeavesTheBookAndStartsNoSync)
{
    const Book book = add(QStringLiteral("Emma"), BookList::wishlist);
    auto actions = card(book);
    // Held here so that the database object outlives its own closing and can still be drained
    // below.
    const std::shared_ptr<AppDatabase> database = registry().facet<LibraryFacet>().database();

    // Nothing open to move in: the card's book is out of reach.
    const ScreenContext noLibrary(nullptr, &ui, &navigator);
    runTask(BookCardActions::moveBook(&noLibrary, book, BookList::library));
    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("Could not move this book to Library. Please retry."));

    // The database refuses the write.
    QFuture<void> closing = database->close();
    // Closing is asynchronous. Moving before it has finished could still find the database open
    // and succeed.
    ASSERT_TRUE(waitUntil([&] { return closing.isFinished(); }));
    // What the close set off on this thread has run: a sync pass it asked
    // for is counted before the count is taken.
    ASSERT_TRUE(test::drainDatabase(*database));
    const quint64 runsBefore = syncRuns();
    runTask(actions->_moveToOtherList());
    // The record was not cleared after the first failure, so the second message is at index 1.
    ASSERT_EQ(ui.snackBars.size(), 2);
    EXPECT_EQ(ui.snackBars[1].text, QStringLiteral("Could not move this book to Library. Please retry."));
    // A pass the failed move asked for is queued on this thread by now.
    ASSERT_TRUE(test::drainDatabase(*database));
    EXPECT_EQ(syncRuns(), runsBefore);
}

TEST_F(BookCardActionsTest, DeleteAsksFirstAndRemovesOnlyOnRemove)
{
    struct Case {
        const char *name;
        // An empty optional stands for a dialog closed without a button, which must count as a
        // refusal just like "cancel".
        std::optional<QString> answer;
        bool removed;
    };
    const QList<Case> cases = {
        {"remove", QStringLiteral("remove"), true},
        {"cancel", QStringLiteral("cancel"), false},
        {"dismissed", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui.dialogs.clear();
        ui.snackBars.clear();
        const Book book = add(QStringLiteral("The Hobbit"));
        auto actions = card(book);
        QSignalSpy finished(actions.get(), &BookCardActions::deleteFinished);
        ui.dialogAnswers.enqueue(c.answer);

        EXPECT_EQ(runTask(actions->_confirmDelete()), c.removed);
        ASSERT_EQ(ui.dialogs.size(), 1);
        const DialogRequest &dialog = ui.dialogs[0];
        EXPECT_EQ(dialog.title, QStringLiteral("Remove book?"));
        EXPECT_EQ(dialog.message, QStringLiteral("Remove \"The Hobbit\" from your collection?"));
        ASSERT_EQ(dialog.actions.size(), 2);
        EXPECT_EQ(dialog.actions[0].label, QStringLiteral("Cancel"));
        EXPECT_FALSE(dialog.actions[0].filled);
        EXPECT_EQ(dialog.actions[1].label, QStringLiteral("Remove"));
        EXPECT_TRUE(dialog.actions[1].filled);

        EXPECT_EQ(reread(book.id).deleted, c.removed);
        // The signal also comes after a refusal, once and with false, so a listener learns the
        // outcome in each of the three cases.
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished[0][0].toBool(), c.removed);
        if (c.removed) {
            ASSERT_EQ(ui.snackBars.size(), 1);
            EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("Removed 1 copy"));
            EXPECT_EQ(ui.snackBars[0].actionLabel, QStringLiteral("Undo"));
        } else {
            EXPECT_TRUE(ui.snackBars.isEmpty());
        }
    }
}

// The question names a copy of a mebibyte title by the title's start.
TEST_F(BookCardActionsTest, TheDeleteQuestionNamesALongTitleByItsStart)
{
    const QString title = test::mebibyteText(QStringLiteral("Title "));
    const Book book = add(title);
    auto actions = card(book);
    // No answer is queued here, and the question then ends without a removal.
    EXPECT_FALSE(runTask(actions->_confirmDelete()));
    ASSERT_EQ(ui.dialogs.size(), 1);
    EXPECT_TRUE(test::showsStartOf(ui.dialogs[0].message, title, kShownLineLength));
    // Only the question is shortened; the stored title keeps its full length.
    EXPECT_EQ(reread(book.id).title, title);
}

TEST_F(BookCardActionsTest, ADeleteConfirmedAfterALibrarySwitchRemovesNothing)
{
    const Book book = add(QStringLiteral("Ulysses"));
    auto actions = card(book);
    ui.dialogAnswers.enqueue(QStringLiteral("remove"));
    // Runs while the question is up, so the library changes after the card asked and before the
    // queued "remove" is handed back.
    ui.whileOpen = [&] {
        registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
        ASSERT_TRUE(openOn(QStringLiteral("recovered-v1")));
    };

    EXPECT_FALSE(runTask(actions->_confirmDelete()));
    EXPECT_TRUE(ui.snackBars.isEmpty());

    ui.whileOpen = {};
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    // The copy lives in the local library, which has to be open again before it can be read back.
    ASSERT_TRUE(openOn(QStringLiteral("local-v1")));
    EXPECT_FALSE(reread(book.id).deleted);
}

TEST_F(BookCardActionsTest, ADeleteWhoseCardLeftTheScreenRemovesNothing)
{
    const Book book = add(QStringLiteral("Middlemarch"));
    auto actions = card(book);
    ui.dialogAnswers.enqueue(QStringLiteral("remove"));
    // Destroys the card while its own coroutine is waiting for the answer. The coroutine must
    // notice this before it touches the card again.
    ui.whileOpen = [&] { actions.reset(); };

    // The task belongs to the test and not to the card, so it can still be awaited once the card
    // is gone.
    QCoro::Task<bool> task = actions->_confirmDelete();
    EXPECT_FALSE(runTask(std::move(task)));
    EXPECT_TRUE(ui.snackBars.isEmpty());
    EXPECT_FALSE(reread(book.id).deleted);

    // The card stays but now shows another copy (its cell refilled with the
    // next page): neither copy is removed.
    const Book next = add(QStringLiteral("Persuasion"));
    // Declared before the card that points to it, so the grid is destroyed after the card.
    BookGridModel grid;
    grid.setBooks({book});
    BookCardActions kept;
    kept.setContext(context.get());
    kept.setGrid(&grid);
    kept.setBookId(book.id);
    ui.dialogAnswers.enqueue(QStringLiteral("remove"));
    ui.whileOpen = [&] {
        // When the answer arrives the card again has a valid book, only not the one the question
        // named. Checking merely that some book is present would remove the wrong copy.
        grid.setBooks({next});
        kept.setBookId(next.id);
    };
    EXPECT_FALSE(runTask(kept._confirmDelete()));
    EXPECT_TRUE(ui.snackBars.isEmpty());
    EXPECT_FALSE(reread(book.id).deleted);
    EXPECT_FALSE(reread(next.id).deleted);
}

TEST_F(BookCardActionsTest, TheCardReadsItsBookFromTheGrid)
{
    const Book first = add(QStringLiteral("Dune"));
    const Book second = add(QStringLiteral("Emma"), BookList::wishlist);
    BookGridModel grid;
    grid.setBooks({first, second});
    BookCardActions actions;
    actions.setGrid(&grid);
    actions.setBookId(second.id);
    // The card looks its book up in the grid by id, so changing the grid's books below is enough
    // to take it away, with no further call on the card.
    ASSERT_TRUE(actions.book().has_value());
    EXPECT_EQ(actions.book()->title, QStringLiteral("Emma"));
    EXPECT_EQ(actions.otherListName(), QStringLiteral("Library"));

    // Gone from the page: the card has no book to act on.
    grid.setBooks({first});
    EXPECT_FALSE(actions.book().has_value());
    // Set only now, so that the missing book and not a missing context is what stops the delete,
    // before any question is asked.
    actions.setContext(context.get());
    EXPECT_FALSE(runTask(actions._confirmDelete()));
    EXPECT_TRUE(ui.dialogs.isEmpty());
}

TEST_F(BookCardActionsTest, AMoveWhoseViewWentMeanwhileStillMovesAndShowsNothing)
{
    const Book book = add(QStringLiteral("Walden"));
    // A view of its own, which a library switch would destroy mid-move.
    auto host = std::make_unique<test::FakeUiHost>();
    ScreenContext view(&registry(), host.get(), &navigator);
    const quint64 runsBefore = syncRuns();

    QCoro::Task<void> move = BookCardActions::moveBook(&view, book, BookList::wishlist);
    // The move has been started but not awaited. From here on its message has no host to go to,
    // while the write and the sync must still follow.
    host.reset();
    runTask(std::move(move));

    EXPECT_EQ(reread(book.id).list, BookList::wishlist);
    EXPECT_TRUE(waitUntil([&] { return syncRuns() > runsBefore; }));
}
