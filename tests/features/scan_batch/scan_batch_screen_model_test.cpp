// The batch queue screen over a registry whose lookups go to the loopback
// fake: processing, pause, retry, removal and clearing, and a failing store
// write.
#include "data/lookup/book_lookup_service.h"
#include "features/scan_batch/scan_batch_screen_model.h"

#include "data/books/book_repository.h"
#include "data/config/app_config_notifier.h"
#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/lookup/scan_batch_store.h"
#include "data/models/library_scope.h"
#include "data/sync/sync_controller.h"
#include "providers/books_facet.h"
#include "providers/config_facet.h"
#include "providers/library_facet.h"
#include "providers/lookup_facet.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "providers/sync_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"
#include "support/fake_screen_context.h"
#include "util/async.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::runTask;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// Runs the batch queue screen's model over a real store and a fake lookup server. Tests queue
// ISBNs through the store, pass the model's items to _process and read the results from the
// model's list, polling because that list follows the store's writes. A processed item goes from
// pending through looking to saved, duplicate or error. Tests that disturb a run hold one server
// answer, make their change while the run is suspended on it, release the answer and then await
// the run, so that its coroutine has ended before the final checks.
class ScanBatchScreenTest : public ::testing::Test {
protected:
    ScanBatchScreenTest()
    {
        // Set before make(), which builds the registry, so its lookups use the fake server's
        // client and settings from the start.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return fake.newClient(); };
            options.lookup = fake.settings();
        };
        registry = &fixture.make();
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<test::FakeScreenContext>(registry);
        model = std::make_unique<ScanBatchScreenModel>();
        model->setContext(&context->context);
        // queue() counts from the current list, so the first load must be over before a test adds
        // anything.
        EXPECT_TRUE(waitUntil([&] { return !model->loading(); }));
    }

    // The last cue plays on after a run: let it end before the registry goes.
    ~ScanBatchScreenTest() override { settleEvents(100); }

    std::shared_ptr<ScanBatchStore> store() const { return registry->facet<LookupFacet>().scanBatchStoreProvider()->value(); }

    QString queue(const QString &isbn, BookList list = BookList::library)
    {
        // Taken before the write. The wait below is for exactly one more item, so nothing else may
        // add or clear items meanwhile.
        const qsizetype before = model->items().size();
        std::shared_ptr<ScanBatchStore> s = store();
        const QString id = runTask(s->enqueue(isbn, list));
        // Once this holds, the returned id can be found by item() without further waiting.
        EXPECT_TRUE(waitUntil([&] { return model->items().size() == before + 1; }));
        return id;
    }

    // Waits for the screen's list to show what the store holds now.
    ScanBatchItem item(const QString &id)
    {
        // Looks once at the model's current list. A caller that expects a later status has to poll
        // through settleOn.
        for (const ScanBatchItem &i : model->items())
            if (i.id() == id)
                return i;
        // An unknown id is recorded as a failure and a default item returned, so the test runs on
        // and can report more.
        ADD_FAILURE() << "no item " << id.toStdString();
        return ScanBatchItem();
    }

    // The assertion returns only from this helper; after a timeout the test continues with its
    // next line.
    void settleOn(const std::function<bool()> &pred) { ASSERT_TRUE(waitUntil(pred)); }

    // Members are destroyed in reverse order: the model, its context, the registry's fixture and
    // last the fake server, which the registry's client factory refers to.
    FakeLookupServer fake;
    test::RegistryFixture fixture;
    // Points into fixture, which owns the registry.
    ProviderRegistry *registry = nullptr;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<ScanBatchScreenModel> model;
};

} // namespace

TEST_F(ScanBatchScreenTest, TheSameIsbnTwiceIsSavedThenADuplicateOfThatCopy)
{
    const QString dune = FakeLookupServer::isbn13(1);
    const QString emma = FakeLookupServer::isbn13(2);
    fake.found(dune, QStringLiteral("Dune"));
    fake.found(emma, QStringLiteral("Emma"));
    const QString first = queue(dune);
    // The same ISBN a second time. It can only become a duplicate if the first item is saved
    // before this one is looked at, so the order of queueing matters.
    const QString second = queue(dune);
    const QString wished = queue(emma, BookList::wishlist);
    // Nothing is scripted for this ISBN, so its lookup finds no edition.
    const QString missing = queue(FakeLookupServer::isbn13(3));

    runTask(model->_process(model->items()));
    EXPECT_FALSE(model->running());
    // The last item in the queue; once the list shows its result, those of the earlier items are
    // there too.
    settleOn([&] { return item(missing).status() == ScanBatchItem::error; });

    EXPECT_EQ(item(first).status(), ScanBatchItem::saved);
    EXPECT_EQ(item(first).message(), QStringLiteral("Saved to library"));
    ASSERT_TRUE(item(first).bookId());
    EXPECT_EQ(item(second).status(), ScanBatchItem::duplicate);
    EXPECT_EQ(item(second).message(), QStringLiteral("Already in your collection"));
    // The duplicate points to the copy that the first item created, so both rows open the same
    // book.
    EXPECT_EQ(item(second).bookId(), item(first).bookId());
    EXPECT_EQ(item(wished).message(), QStringLiteral("Saved to wishlist"));
    // The lookup's own text.
    EXPECT_EQ(item(missing).message(), QStringLiteral("No matching edition was found."));
    // One request per ISBN: the second Dune was answered from the cache.
    EXPECT_EQ(fake.googleRequests(dune), 1);

    std::shared_ptr<BookRepository> repository = registry->facet<BooksFacet>().bookRepository();
    const std::optional<Book> saved = runTask(repository->getById(*item(wished).bookId()));
    ASSERT_TRUE(saved);
    // The shelf chosen when queueing reached the stored book, not only the item's message.
    EXPECT_EQ(saved->list, BookList::wishlist);

    // What the list shows of each item.
    const QVariantList rows = model->itemList();
    // Rows follow the order of queueing: the first Dune, its duplicate, the wishlist item and the
    // one not found.
    ASSERT_EQ(rows.size(), 4);
    const QVariantMap duplicateRow = rows[1].toMap();
    EXPECT_EQ(duplicateRow["pill"], QStringLiteral("Already saved"));
    EXPECT_EQ(duplicateRow["tone"], QStringLiteral("primary"));
    EXPECT_EQ(duplicateRow["isbnLine"], QStringLiteral("ISBN ") + dune);
    EXPECT_EQ(duplicateRow["bookId"].toLongLong(), *item(first).bookId());
    // A duplicate counts as finished, so it cannot be removed singly.
    EXPECT_FALSE(duplicateRow["canRemove"].toBool());
    EXPECT_EQ(rows[2].toMap()["listLine"], QStringLiteral("Going to Wishlist"));
    EXPECT_EQ(rows[3].toMap()["pill"], QStringLiteral("Needs a retry"));
    EXPECT_TRUE(rows[3].toMap()["canRetry"].toBool());

    model->openBook(*item(first).bookId());
    EXPECT_EQ(context->navigator.visited.value(0), QStringLiteral("/book/%1").arg(*item(first).bookId()));
}

TEST_F(ScanBatchScreenTest, PauseDuringALookupPutsThatItemBackBeforeItsSave)
{
    const QString held = FakeLookupServer::isbn13(10);
    const QString later = FakeLookupServer::isbn13(11);
    fake.foundOnOpenLibrary(held, FakeLookupServer::edition(held, QStringLiteral("Held")), false);
    fake.hold(held);
    fake.found(later, QStringLiteral("Later"));
    const QString heldId = queue(held);
    const QString laterId = queue(later);

    // The task is kept and not awaited: the run goes on until it suspends on the held answer, and
    // the test acts in between.
    QCoro::Task<void> run = model->_process(model->items());
    settleOn([&] { return fake.heldCount(held) == 1; });
    EXPECT_TRUE(model->running());
    settleOn([&] { return item(heldId).status() == ScanBatchItem::looking; });
    // A second request while running is ignored.
    runTask(model->_process(model->items()));

    model->pause();
    EXPECT_EQ(model->notice(), QStringLiteral("Batch paused. Unfinished items stay in this library."));
    // Pausing does not cut off a lookup in progress. The run notices the pause when the answer
    // arrives, so it needs the release to end.
    fake.release(held);
    runTask(std::move(run));
    EXPECT_FALSE(model->running());
    settleOn([&] { return item(heldId).status() == ScanBatchItem::pending; });
    EXPECT_EQ(item(heldId).message(), QStringLiteral("Paused before save"));
    EXPECT_EQ(item(laterId).status(), ScanBatchItem::pending);
    // No message, unlike the held item: the run stopped before it reached this one.
    EXPECT_EQ(item(laterId).message(), std::nullopt);
    EXPECT_EQ(fake.googleRequests(later), 0);
    std::shared_ptr<BookRepository> repository = registry->facet<BooksFacet>().bookRepository();
    // The held edition was found, yet nothing was saved: the pause is checked between the lookup
    // and the save.
    EXPECT_TRUE(runTask(repository->getAll()).isEmpty());

    // A new run clears the notice and finishes both.
    runTask(model->_process(model->items()));
    EXPECT_EQ(model->notice(), QString());
    settleOn([&] { return item(laterId).status() == ScanBatchItem::saved; });
    EXPECT_EQ(item(heldId).status(), ScanBatchItem::saved);
}

TEST_F(ScanBatchScreenTest, RetryProcessesThatItemOnlyAndRemovedItemsShowNoMessage)
{
    const QString failed = FakeLookupServer::isbn13(20);
    const QString waiting = FakeLookupServer::isbn13(21);
    fake.rateLimited(failed);
    const QString failedId = queue(failed);
    // Passes a list of one, so the run handles this item alone.
    runTask(model->_process({item(failedId)}));
    settleOn([&] { return item(failedId).status() == ScanBatchItem::error; });
    EXPECT_EQ(item(failedId).message(), QStringLiteral("The book provider is busy. Try again later."));

    const QString waitingId = queue(waiting);
    fake.found(waiting, QStringLiteral("Waiting"));
    fake.found(failed, QStringLiteral("Now found"));
    // A new service: the rate-limited outcome is kept for a while by the old one.
    emit registry->facet<ConfigFacet>().appConfigProvider()->holder()->valueChanged();
    model->retry(failedId);
    // retry() gives nothing to await. Waiting for the run to end matters as well, because a
    // request made while one is running is ignored and would make the next check pass for the
    // wrong reason.
    settleOn([&] { return item(failedId).status() == ScanBatchItem::saved && !model->running(); });
    EXPECT_EQ(item(waitingId).status(), ScanBatchItem::pending);
    EXPECT_EQ(fake.googleRequests(waiting), 0);
    // Retry is for error items only.
    model->retry(waitingId);
    // Nothing should happen, so there is no state to wait for; this gives a wrongly started run
    // time to show.
    settleEvents(100);
    EXPECT_EQ(item(waitingId).status(), ScanBatchItem::pending);

    model->remove(waitingId);
    settleOn([&] { return item(waitingId).status() == ScanBatchItem::cancelled; });
    // A removed item keeps its place in the list as cancelled until completed items are cleared.
    const QVariantMap removed = model->itemList()[1].toMap();
    EXPECT_EQ(removed["pill"], QStringLiteral("Removed"));
    EXPECT_EQ(removed["message"], QString());
    EXPECT_FALSE(removed["canRemove"].toBool());
}

TEST_F(ScanBatchScreenTest, ClearCompletedLeavesTheOpenItems)
{
    const QString saved = FakeLookupServer::isbn13(30);
    fake.found(saved, QStringLiteral("Saved"));
    const QString savedId = queue(saved);
    const QString removedId = queue(FakeLookupServer::isbn13(31));
    model->remove(removedId);
    settleOn([&] { return item(removedId).status() == ScanBatchItem::cancelled; });
    // The list passed here still contains the cancelled item, which the run must leave as it is.
    runTask(model->_process(model->items()));
    settleOn([&] { return item(savedId).status() == ScanBatchItem::saved; });
    // Queued after the run, so it is still pending when the list is cleared.
    const QString openId = queue(FakeLookupServer::isbn13(32));

    model->clearCompleted();
    // Of three items, the saved and the cancelled one go and the pending one stays.
    settleOn([&] { return model->items().size() == 1; });
    EXPECT_EQ(model->items().value(0).id(), openId);
}

TEST_F(ScanBatchScreenTest, ARunOverCompletedItemsChangesNothingButStillAsksForASync)
{
    const QString isbn = FakeLookupServer::isbn13(35);
    fake.found(isbn, QStringLiteral("Done"));
    const QString id = queue(isbn);
    SyncController *sync = registry->facet<SyncFacet>().syncController();
    // Lets sync requests caused by opening the library and by queueing pass before the baseline
    // count is taken.
    settleEvents(50);
    const quint64 before = sync->runCalls();
    runTask(model->_process(model->items()));
    settleOn([&] { return item(id).status() == ScanBatchItem::saved; });
    EXPECT_EQ(sync->runCalls(), before + 1);

    const QString message = item(id).message().value_or(QString());
    // The only item is saved by now, so this run has nothing to look up or write.
    runTask(model->_process(model->items()));
    settleEvents(50);
    // One request for each run: the second counts even though it changed nothing.
    EXPECT_EQ(sync->runCalls(), before + 2);
    EXPECT_EQ(item(id).status(), ScanBatchItem::saved);
    EXPECT_EQ(item(id).message(), message);
    EXPECT_EQ(fake.googleRequests(isbn), 1);
    std::shared_ptr<BookRepository> repository = registry->facet<BooksFacet>().bookRepository();
    EXPECT_EQ(runTask(repository->getAll()).size(), 1);
}

TEST_F(ScanBatchScreenTest, AFailingStoreWriteEndsTheRunInsteadOfLeavingItRunning)
{
    const QString isbn = FakeLookupServer::isbn13(40);
    fake.found(isbn, QStringLiteral("Unwritten"));
    const QString id = queue(isbn);
    std::shared_ptr<AppDatabase> db = registry->facet<LibraryFacet>().database();
    // Every update of the queue's rows fails from now on; reading still works.
    runTask(toTask(db->run([](Connection &c) {
        // Created after queueing and only for updates, so the item is already stored and the first
        // status change is what fails.
        c.exec("CREATE TEMP TRIGGER refuse_queue_updates BEFORE UPDATE ON scope_sync_state "
               "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    })));

    runTask(model->_process(model->items()));
    EXPECT_FALSE(model->running());
    EXPECT_EQ(item(id).status(), ScanBatchItem::pending);
    // The refused write to mark the item as looking comes before the lookup, so no request is sent
    // and the item stays pending.
    EXPECT_EQ(fake.googleRequests(isbn), 0);

    // Once writes work again, the queue can be processed.
    runTask(toTask(db->run([](Connection &c) { c.exec("DROP TRIGGER refuse_queue_updates"); })));
    // Also shows that the failed run released the running state; otherwise this call would be
    // ignored.
    runTask(model->_process(model->items()));
    settleOn([&] { return item(id).status() == ScanBatchItem::saved; });
}

// In the first seconds the configuration fetch replaces the lookup service
// and the active scope may reload: neither is a reason to fail or stop a run.
TEST_F(ScanBatchScreenTest, ANewLookupServiceOrAReloadedScopeMidRunLetsEveryItemFinish)
{
    for (const bool newService : {true, false}) {
        SCOPED_TRACE(newService ? "new lookup service" : "reloaded scope");
        // Each pass has its own ISBNs, 60 and 61 or 70 and 71. Both use one library, and repeated
        // ISBNs would end as duplicates or be answered from the cache.
        const QString held = FakeLookupServer::isbn13(newService ? 60 : 70);
        const QString later = FakeLookupServer::isbn13(newService ? 61 : 71);
        fake.foundOnOpenLibrary(held, FakeLookupServer::edition(held, QStringLiteral("Held")), false);
        fake.hold(held);
        fake.found(later, QStringLiteral("Later"));
        const QString heldId = queue(held);
        const QString laterId = queue(later);

        QCoro::Task<void> run = model->_process(model->items());
        settleOn([&] { return fake.heldCount(held) == 1; });
        // Compared after the run. A library switch changes this number and stops the run, and
        // neither of these two events may do so.
        const quint64 generation = model->generation();
        if (newService) {
            const std::shared_ptr<BookLookupService> before = registry->facet<LookupFacet>().lookupServiceProvider()->value();
            emit registry->facet<ConfigFacet>().appConfigProvider()->holder()->valueChanged();
            settleOn([&] { return registry->facet<LookupFacet>().lookupServiceProvider()->value() != before; });
            // The old service is disposed while its lookup is still held, so the run has to get
            // through that with the new one.
            EXPECT_TRUE(before->isDisposed());
        } else {
            registry->facet<LibraryFacet>().activeLibraryScopeProvider()->invalidate();
            // Checked at once, to prove that the scope really passes through loading while the run
            // is suspended.
            EXPECT_EQ(registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().state(), AsyncState::loading);
            settleOn([&] { return registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().state() == AsyncState::value; });
        }
        EXPECT_TRUE(model->running());
        fake.release(held);
        runTask(std::move(run));

        EXPECT_EQ(model->generation(), generation);
        // Accepts an error as an end state too, so a failing item is reported below with its
        // message instead of as a timeout.
        settleOn([&] {
            return item(laterId).status() == ScanBatchItem::saved || item(laterId).status() == ScanBatchItem::error;
        });
        EXPECT_EQ(item(heldId).status(), ScanBatchItem::saved);
        EXPECT_EQ(item(laterId).status(), ScanBatchItem::saved) << item(laterId).message().value_or("").toStdString();
        EXPECT_EQ(fake.googleRequests(later), 1);
    }
}

TEST_F(ScanBatchScreenTest, ALibrarySwitchStopsTheRunAndTheItemStaysInItsLibrary)
{
    const QString held = FakeLookupServer::isbn13(50);
    fake.foundOnOpenLibrary(held, FakeLookupServer::edition(held, QStringLiteral("Held")), false);
    fake.hold(held);
    const QString id = queue(held);

    QCoro::Task<void> run = model->_process(model->items());
    settleOn([&] { return fake.heldCount(held) == 1; });
    const quint64 generation = model->generation();
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    // The changed generation is the sign that the model has noticed the switch.
    settleOn([&] { return model->generation() != generation; });
    // The run counts as stopped even though its coroutine still waits for the held answer.
    EXPECT_FALSE(model->running());
    fake.release(held);
    // Lets the old coroutine finish on its late answer, so it cannot interfere with the run
    // started after the return.
    runTask(std::move(run));

    // The old library's database closed with the switch: the item stays open
    // there ("looking" counts as open) and is processed again on return.
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    settleOn([&] { return model->items().size() == 1; });
    EXPECT_TRUE(model->items()[0].isOpen());
    // Scripted only now, so the run after the return can find the edition and save it.
    fake.found(held, QStringLiteral("Held"));
    runTask(model->_process(model->items()));
    settleOn([&] { return item(id).status() == ScanBatchItem::saved; });
}
