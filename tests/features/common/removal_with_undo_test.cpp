#include "features/common/removal_with_undo.h"

#include "data/db/app_database.h"
#include "data/models/library_scope.h"
#include "data/books/book_repository.h"
#include "data/sync/sync_controller.h"
#include "data/graph/provider_entries.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "support/registry_fixture.h"
#include "providers/startup_chain.h"
#include "data/db/connection.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/drain.h"
#include "support/fake_screen_context.h"
#include "support/fake_ui_host.h"
#include "util/json.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

const QString kOtherCopiesChanged = QStringLiteral(". Other copies changed; review them before retrying.");
const QString kUndoFailed =
    QStringLiteral("Could not undo in this library. Open the original library and review sync conflicts.");

class RemovalWithUndoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.make();
        ASSERT_TRUE(openOn(QStringLiteral("local-v1")));
        // The sync controller schedules a pass when it is first built: let it
        // go by, so that only the removal's passes are counted.
        ASSERT_TRUE(waitUntil([&] { return syncRuns() >= 1; }));
        ASSERT_TRUE(settled());
        context = std::make_unique<ScreenContext>(&registry(), &ui, &navigator);
    }

    ProviderRegistry &registry() { return *fixture.registry; }

    // The library's jobs so far have ended, and the sync passes their ends
    // and notices asked for on this thread have been counted.
    bool settled() { return test::drainDatabase(*registry().facet<LibraryFacet>().database()); }

    bool openOn(const QString &id) const { return fixture.openOn(id); }

    Book add(const QString &title) { return fixture.addBook(title); }

    Book reread(const Book &book) { return *runTask(registry().facet<BooksFacet>().bookRepository()->getById(book.id)); }

    // Removed elsewhere (by sync, say) after the caller read it.
    void removeElsewhere(const Book &book)
    {
        Json patch = Json::object();
        patch["deleted"] = true;
        runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(book.uuid, patch));
    }

    // Gone for good (a purge after sync), so nothing can bring it back.
    void purge(const Book &book)
    {
        auto job = registry().facet<LibraryFacet>().database()->run(
            [](Connection &c, const QString &uuid) { c.execute("DELETE FROM books WHERE uuid=?1", uuid); }, book.uuid);
        ASSERT_TRUE(waitUntil([&] { return job.isFinished(); }));
    }

    bool exists(const Book &book) { return runTask(registry().facet<BooksFacet>().bookRepository()->getById(book.id)).has_value(); }

    quint64 syncRuns() { return registry().facet<SyncFacet>().syncController()->runCalls(); }

    void remove(QList<Book> books, RemovalOptions options = {})
    {
        runTask(removeBooksWithUndo(context.get(), std::move(books), std::move(options)));
    }

    test::RegistryFixture fixture;
    test::FakeUiHost ui;
    test::FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
};

} // namespace

TEST_F(RemovalWithUndoTest, OneCopyIsRemovedAndUndoMakesItLiveAgainWithASync)
{
    const Book dune = add(QStringLiteral("Dune"));
    QList<qint64> reported;
    const quint64 runsBefore = syncRuns();

    remove({dune}, {.onRemoved = [&](const Book &b) { reported << b.id; }, .shouldContinue = {}});

    EXPECT_TRUE(reread(dune).deleted);
    EXPECT_EQ(reported, QList<qint64>{dune.id});
    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("Removed 1 copy"));
    EXPECT_EQ(ui.snackBars[0].actionLabel, QStringLiteral("Undo"));
    // It stays until Undo is pressed or it is dismissed.
    EXPECT_EQ(ui.snackBars[0].effectiveDurationMs(), 0);
    EXPECT_TRUE(waitUntil([&] { return syncRuns() == runsBefore + 1; }));

    ASSERT_TRUE(ui.pressLastSnackBarAction());
    EXPECT_TRUE(waitUntil([&] { return !reread(dune).deleted; }));
    EXPECT_TRUE(waitUntil([&] { return syncRuns() == runsBefore + 2; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(ui.snackBars.size(), 1);
}

TEST_F(RemovalWithUndoTest, AFailureOnTheFirstCopyShowsNoUndoAndStartsNoSync)
{
    const Book gone = add(QStringLiteral("Gone"));
    const Book kept = add(QStringLiteral("Kept"));
    removeElsewhere(gone);
    const quint64 runsBefore = syncRuns();

    remove({gone, kept});

    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("Removed 0 copies") + kOtherCopiesChanged);
    EXPECT_TRUE(ui.snackBars[0].actionLabel.isEmpty());
    EXPECT_FALSE(ui.snackBars[0].onAction);
    EXPECT_EQ(ui.snackBars[0].effectiveDurationMs(), SnackBarRequest::kDefaultDurationMs);
    EXPECT_FALSE(reread(kept).deleted);
    ASSERT_TRUE(settled());
    EXPECT_EQ(syncRuns(), runsBefore);
}

TEST_F(RemovalWithUndoTest, ShouldContinueStopsBeforeTheNextCopy)
{
    const Book a = add(QStringLiteral("A"));
    const Book b = add(QStringLiteral("B"));

    // Refused before the first copy: nothing is removed and nothing shown.
    remove({a, b}, {.onRemoved = {}, .shouldContinue = [] { return false; }});
    EXPECT_FALSE(reread(a).deleted);
    EXPECT_FALSE(reread(b).deleted);
    EXPECT_TRUE(ui.snackBars.isEmpty());

    // Refused after the first: that one is removed and can be undone.
    int asked = 0;
    remove({a, b}, {.onRemoved = {}, .shouldContinue = [&] { return ++asked == 1; }});
    EXPECT_TRUE(reread(a).deleted);
    EXPECT_FALSE(reread(b).deleted);
    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("Removed 1 copy"));
    EXPECT_EQ(ui.snackBars[0].actionLabel, QStringLiteral("Undo"));
}

TEST_F(RemovalWithUndoTest, ACopyRemovedMeanwhileEndsTheLoopAndTheUndoFollowsTheFailure)
{
    const Book first = add(QStringLiteral("First"));
    const Book second = add(QStringLiteral("Second"));
    const Book third = add(QStringLiteral("Third"));
    removeElsewhere(second);
    QList<qint64> reported;

    remove({first, second, third}, {.onRemoved = [&](const Book &b) { reported << b.id; }, .shouldContinue = {}});

    EXPECT_TRUE(reread(first).deleted);
    EXPECT_FALSE(reread(third).deleted);
    EXPECT_EQ(reported, QList<qint64>{first.id});
    ASSERT_EQ(ui.snackBars.size(), 2);
    EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("Removed 1 copy") + kOtherCopiesChanged);
    EXPECT_FALSE(ui.snackBars[0].onAction);
    EXPECT_EQ(ui.snackBars[1].text, QStringLiteral("Removed 1 copy"));
    EXPECT_EQ(ui.snackBars[1].actionLabel, QStringLiteral("Undo"));

    // The Undo restores only what this removal removed.
    ASSERT_TRUE(ui.pressLastSnackBarAction());
    EXPECT_TRUE(waitUntil([&] { return !reread(first).deleted; }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(reread(second).deleted);
    EXPECT_EQ(ui.snackBars.size(), 2);
}

TEST_F(RemovalWithUndoTest, UndoAfterALibrarySwitchRestoresNothing)
{
    const Book dune = add(QStringLiteral("Dune"));
    const Book emma = add(QStringLiteral("Emma"));
    remove({dune, emma});
    ASSERT_EQ(ui.snackBars.size(), 1);

    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(openOn(QStringLiteral("recovered-v1")));
    ASSERT_TRUE(settled());
    const quint64 runsBefore = syncRuns();

    ASSERT_TRUE(ui.pressLastSnackBarAction());
    ASSERT_TRUE(waitUntil([&] { return ui.snackBars.size() == 2; }));
    EXPECT_EQ(ui.snackBars[1].text, kUndoFailed);
    EXPECT_EQ(ui.snackBars[1].effectiveDurationMs(), 4000);
    EXPECT_TRUE(runTask(registry().facet<BooksFacet>().bookRepository()->getAll()).isEmpty());
    ASSERT_TRUE(settled());
    EXPECT_EQ(syncRuns(), runsBefore);

    // The copies stay removed in their own library.
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(openOn(QStringLiteral("local-v1")));
    EXPECT_TRUE(reread(dune).deleted);
    EXPECT_TRUE(reread(emma).deleted);
}

TEST_F(RemovalWithUndoTest, SeveralCopiesStartOneSync)
{
    const QList<Book> books{add(QStringLiteral("A")), add(QStringLiteral("B")), add(QStringLiteral("C"))};
    const quint64 runsBefore = syncRuns();

    remove(books);

    for (const Book &book : books)
        EXPECT_TRUE(reread(book).deleted);
    ASSERT_EQ(ui.snackBars.size(), 1);
    EXPECT_EQ(ui.snackBars[0].text, QStringLiteral("Removed 3 copies"));
    ASSERT_TRUE(waitUntil([&] { return syncRuns() > runsBefore; }));
    // Every trigger is asked for on the interface thread before the removal
    // completes; once the queued events have run, a second one would show.
    ASSERT_TRUE(settled());
    EXPECT_EQ(syncRuns(), runsBefore + 1);
}

TEST_F(RemovalWithUndoTest, ACopyThatCannotBeRestoredEndsTheUndoWithoutASync)
{
    const Book first = add(QStringLiteral("First"));
    const Book second = add(QStringLiteral("Second"));
    const Book third = add(QStringLiteral("Third"));
    remove({first, second, third});
    ASSERT_EQ(ui.snackBars.size(), 1);
    purge(second);
    ASSERT_TRUE(settled());
    const quint64 runsBefore = syncRuns();

    ASSERT_TRUE(ui.pressLastSnackBarAction());
    ASSERT_TRUE(waitUntil([&] { return ui.snackBars.size() == 2; }));
    EXPECT_EQ(ui.snackBars[1].text, kUndoFailed);
    // The one before it is restored, the one after it stays removed.
    EXPECT_FALSE(reread(first).deleted);
    EXPECT_FALSE(exists(second));
    EXPECT_TRUE(reread(third).deleted);
    ASSERT_TRUE(settled());
    EXPECT_EQ(syncRuns(), runsBefore);
}

TEST_F(RemovalWithUndoTest, ACopyRestoredMeanwhileCountsAsRestored)
{
    const Book first = add(QStringLiteral("First"));
    const Book second = add(QStringLiteral("Second"));
    remove({first, second});
    ASSERT_EQ(ui.snackBars.size(), 1);
    // Another device brought the first copy back before the Undo.
    Json patch = Json::object();
    patch["deleted"] = false;
    ASSERT_TRUE(runTask(registry().facet<BooksFacet>().bookRepository()->applyPatch(first.uuid, patch)));
    ASSERT_TRUE(settled());
    const quint64 runsBefore = syncRuns();

    ASSERT_TRUE(ui.pressLastSnackBarAction());
    ASSERT_TRUE(waitUntil([&] { return syncRuns() == runsBefore + 1; }));
    EXPECT_EQ(ui.snackBars.size(), 1) << "no failure message";
    EXPECT_FALSE(reread(first).deleted);
    EXPECT_FALSE(reread(second).deleted);
}

// A library switch destroys the view, and its UI host with it, while the
// removal waits for its write: the writes finish and nothing is shown.
TEST_F(RemovalWithUndoTest, AViewThatGoesDuringTheRemovalTakesItsMessagesWithIt)
{
    const Book gone = add(QStringLiteral("Gone"));
    const Book dune = add(QStringLiteral("Dune"));
    const Book emma = add(QStringLiteral("Emma"));
    removeElsewhere(gone);
    auto host = std::make_unique<test::FakeUiHost>();
    ScreenContext view(&registry(), host.get(), &navigator);
    const quint64 runsBefore = syncRuns();

    // The second copy fails: both the failure and the Undo bar come after a wait.
    QCoro::Task<void> removal = removeBooksWithUndo(&view, {dune, gone, emma});
    host.reset();
    runTask(std::move(removal));

    EXPECT_TRUE(reread(dune).deleted);
    EXPECT_FALSE(reread(emma).deleted);
    EXPECT_TRUE(waitUntil([&] { return syncRuns() == runsBefore + 1; }));
}

TEST_F(RemovalWithUndoTest, AViewThatGoesDuringTheUndoTakesItsMessageWithIt)
{
    const Book dune = add(QStringLiteral("Dune"));
    const Book emma = add(QStringLiteral("Emma"));
    auto host = std::make_unique<test::FakeUiHost>();
    ScreenContext view(&registry(), host.get(), &navigator);
    runTask(removeBooksWithUndo(&view, {dune, emma}));
    ASSERT_EQ(host->snackBars.size(), 1);
    const std::function<void()> undo = host->snackBars[0].onAction;
    ASSERT_TRUE(undo);

    // The first restore waits for its write while the view goes; the
    // database closes behind it, so the second fails and the Undo reports
    // its failure, with no host left to show it (the address sanitizer
    // reports a call on the dead one).
    undo();
    host.reset();
    QFuture<void> closing = registry().facet<LibraryFacet>().database()->close();
    ASSERT_TRUE(waitUntil([&] { return closing.isFinished(); }));
    settleEvents();
}
