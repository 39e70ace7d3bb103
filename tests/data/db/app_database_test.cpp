/*
 * Exercises the library database from a caller's side: typed book queries, live watches, and jobs
 * that run on a worker thread and hand back a result to await. Tests settle before they count
 * watch values, because these arrive later than the write. Gates hold a job at a known point, so
 * that ordering, closing and destruction can be tested while work is under way. The last tests
 * copy the database files from disk and open the copies to see what a reader would find after a
 * crash.
 */
#include "db_test_support.h"

#include "data/feeds/native_feed_service.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// Holds a job on the worker until the test opens it, so the test knows the
// job is still under way while it takes its next step. The wait is bounded
// only so that a broken test fails instead of hanging.
class Gate {
public:
    // A promise takes one value, so a gate opens once; a second call would throw.
    void open() { m_promise.set_value(); }
    // A gate opened before the wait starts lets it pass at once, so it does not matter whether the
    // job or the test gets there first.
    void wait() const { m_opened.wait_for(std::chrono::seconds(10)); }
    // Opens the gate when the database starts closing (close() or the
    // destructor), before it waits for its jobs.
    void openOnClose(AppDatabase &db)
    {
        // Connected without a context object, the lambda runs directly in the thread that emits
        // the signal. It therefore fires even when that thread is inside the destructor and runs
        // no event loop.
        QObject::connect(&db, &AppDatabase::closed, [this] { open(); });
    }

private:
    std::promise<void> m_promise;
    // Made from the promise, so it has to be declared after it.
    std::shared_future<void> m_opened = m_promise.get_future().share();
};

class AppDatabaseTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.file(QStringLiteral("library.sqlite")); }

    qint64 add(const QString &title, BookList list = BookList::library, BooksCompanion extra = {})
    {
        return await(m_db->insertBook(BooksCompanion::insert(title, list, true, extra)));
    }
    // Sets columns the insert form leaves out, as other writers would.
    void setColumns(qint64 id, const char *assignments)
    {
        const std::string sql = std::string("UPDATE books SET ") + assignments + " WHERE id = ?";
        // The text and id are copied into the job, as it runs on another thread. The assignments
        // are pasted in as SQL; only the id is bound.
        await(m_db->run([sql, id](Connection &c) { c.execute(sql, id); }));
    }
    qint64 countBooks()
    {
        return await(m_db->run([](Connection &c) { return *c.queryInt64("SELECT COUNT(*) FROM books"); }));
    }

    TempDir m_dir;
    // Declared after the folder so that the database closes before its files are removed.
    std::unique_ptr<AppDatabase> m_db = std::make_unique<AppDatabase>(path());
};

// Records every value a subscription delivers.
template <typename T>
struct Recorder {
    std::vector<T> values;
    std::vector<std::exception_ptr> errors;
    int done = 0;
    // Last member, so destroyed first: that ends the subscription before the lists its callbacks
    // write to are gone.
    QObject context;

    WatchSubscription *listen(const WatchStream<T> &stream)
    {
        return stream.listen(
            &context, [this](const T &v) { values.push_back(v); },
            [this](std::exception_ptr e) { errors.push_back(e); }, [this] { ++done; });
    }
};

QStringList titles(const QList<Book> &books)
{
    QStringList out;
    for (const Book &b : books)
        out << b.title;
    return out;
}

} // namespace

TEST_F(AppDatabaseTest, TypedQueriesSelectTheRightRows)
{
    const qint64 a = add(QStringLiteral("active"));
    const qint64 loaned = add(QStringLiteral("loaned"));
    const qint64 removed = add(QStringLiteral("removed"));
    const qint64 wishLost = add(QStringLiteral("wish-lost"), BookList::wishlist);
    add(QStringLiteral("wish"), BookList::wishlist,
        {.isbn = QStringLiteral("978-0-306-40615-7"), .series = QStringLiteral("S")});
    setColumns(a, "created_at = 300, series = 'S'");
    // State 1 takes a book off the library list, yet it remains among the live ones; state 5 does
    // not hide a book on the wish list.
    setColumns(loaned, "ownership_state = 1");
    setColumns(removed, "deleted = 1, isbn = '9780306406157', series = 'S'");
    setColumns(wishLost, "ownership_state = 5, created_at = 100");

    EXPECT_EQ(titles(await(m_db->run([](Connection &c) { return BooksTable::listBooks(c, BookList::library); }))),
              QStringList({"active"}));
    const auto wish = await(m_db->run([](Connection &c) { return BooksTable::listBooks(c, BookList::wishlist); }));
    EXPECT_EQ(titles(wish).size(), 2);
    EXPECT_EQ(wish.last().title, QStringLiteral("wish-lost")); // newest created_at first
    // Only removal takes a row out of this: active, loaned, wish-lost and wish make four.
    EXPECT_EQ(await(m_db->getAllLive()).size(), 4);

    const auto removedRow = await(m_db->getById(removed));
    ASSERT_TRUE(removedRow);
    EXPECT_TRUE(removedRow->deleted);
    EXPECT_EQ(await(m_db->getByUuid(removedRow->uuid))->id, removed);
    EXPECT_EQ(await(m_db->getById(999)), std::nullopt);

    // The stored text matches exactly; removed copies are not found.
    EXPECT_EQ(await(m_db->findByIsbn(QStringLiteral("978-0-306-40615-7")))->title, QStringLiteral("wish"));
    // The removed copy holds just this text and the live one has hyphens, so a match would mean
    // that a deleted row or a reformatted number was accepted.
    EXPECT_EQ(await(m_db->findByIsbn(QStringLiteral("9780306406157"))), std::nullopt);

    Recorder<QList<Book>> series;
    series.listen(m_db->watchSeriesBooks());
    ASSERT_TRUE(waitUntil([&] { return !series.values.empty(); }));
    // Three rows have the series S, but the removed one is left out.
    EXPECT_EQ(series.values[0].size(), 2);
}

TEST_F(AppDatabaseTest, InsertFillsDefaultsAndUpdateReplacesTheRow)
{
    // Taken in whole seconds, since the stored creation time is cut to seconds and could otherwise
    // lie before a start taken in milliseconds.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const qint64 id = await(m_db->insertBook(BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, false)));
    auto book = await(m_db->getById(id));
    ASSERT_TRUE(book);
    EXPECT_TRUE(isUuidV4(book->uuid));
    EXPECT_FALSE(book->dirty);
    EXPECT_EQ(book->authors, QString(""));
    EXPECT_EQ(book->status, ReadingStatus::unread);
    EXPECT_EQ(book->createdAt % 1000, 0);
    EXPECT_GE(book->createdAt / 1000, before);
    EXPECT_EQ(book->toJson()["createdAt"].get<qint64>() % 1000, 0);

    // A creation time with a remainder is kept in the record; the table
    // stores the whole seconds.
    Book changed = book->copyWith({.title = QStringLiteral("Dune Messiah"), .createdAt = qint64(1'234'567)});
    EXPECT_TRUE(await(m_db->updateBook(changed)));
    const auto stored = await(m_db->getById(id));
    EXPECT_EQ(stored->title, QStringLiteral("Dune Messiah"));
    // 1234567 ms is cut to 1234 s and comes back as 1234000 ms.
    EXPECT_EQ(stored->createdAt, 1'234'000);
    EXPECT_EQ(stored->uuid, book->uuid);

    Book ghost = *stored;
    ghost.id = 4242;
    // An unknown id changes nothing and inserts nothing, which the count then confirms.
    EXPECT_FALSE(await(m_db->updateBook(ghost)));
    EXPECT_EQ(countBooks(), 1);

    // A repeated identity fails with SQLite's constraint error.
    try {
        await(m_db->insertBook(BooksCompanion::insert(QStringLiteral("dup"), BookList::library, true,
                                                      {.uuid = book->uuid})));
        ADD_FAILURE() << "a repeated uuid must be refused";
    } catch (const SqliteError &e) {
        EXPECT_TRUE(e.isConstraint());
    }
}

TEST_F(AppDatabaseTest, ValidationRefusesARowWithoutTitleAndWritesNothing)
{
    Recorder<QList<Book>> library;
    library.listen(m_db->watchBooks(BookList::library));
    settle(*m_db);
    ASSERT_EQ(library.values.size(), 1u);

    try {
        await(m_db->insertBook(BooksCompanion{.isbn = QStringLiteral("1"), .list = BookList::library, .dirty = true}));
        ADD_FAILURE() << "a row without title must be refused";
    } catch (const InvalidDataError &e) {
        const QString message = e.message();
        // The uuid is already filled in when the check runs, though the caller gave none, while
        // the id is still absent.
        EXPECT_TRUE(message.contains(QStringLiteral("BooksCompanion(id: Value.absent(), uuid: Value(")));
        EXPECT_TRUE(message.contains(QStringLiteral("\ntitle: ")));
    }
    EXPECT_EQ(countBooks(), 0);

    // Explicit nulls in NOT NULL columns are named one line each, in order.
    try {
        BooksTable::validateIntegrity({{QStringLiteral("published_date"), std::monostate{}},
                                       {QStringLiteral("title"), std::monostate{}},
                                       {QStringLiteral("authors"), std::monostate{}},
                                       {QStringLiteral("updated_at"), std::monostate{}}},
                                      QStringLiteral("ROW"));
        ADD_FAILURE();
    } catch (const InvalidDataError &e) {
        const QStringList lines = e.message().split(QLatin1Char('\n'));
        // One heading and three columns: published_date may be null and gets no line.
        ASSERT_EQ(lines.size(), 4);
        EXPECT_TRUE(lines[0].contains(QStringLiteral("ROW")));
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("title: ")));
        EXPECT_TRUE(lines[2].startsWith(QStringLiteral("authors: ")));
        EXPECT_TRUE(lines[3].startsWith(QStringLiteral("updatedAt: "))) << "field name, not column name";
    }

    settle(*m_db);
    // The value from subscribing is still the only one, so refused rows send no notice.
    EXPECT_EQ(library.values.size(), 1u);
}

TEST_F(AppDatabaseTest, ErrorsKeepTheirTypeAcrossTheWorker)
{
    EXPECT_THROW(await(m_db->run([](Connection &) -> int { throw FormatError(QStringLiteral("bad")); })),
                 FormatError);
    EXPECT_THROW(await(m_db->transaction([](Connection &) { throw ArgumentError(QStringLiteral("no")); })),
                 ArgumentError);
    try {
        await(m_db->run([](Connection &c) { c.execute("SELECT * FROM missing_table"); }));
        ADD_FAILURE();
    } catch (const SqliteError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("missing_table")));
    }
    // The worker goes on after failures.
    EXPECT_EQ(await(m_db->run([](Connection &) { return 5; })), 5);
}

TEST_F(AppDatabaseTest, WatchEmitsOncePerCommittedWriteAndNeverForARolledBackOne)
{
    Recorder<QList<Book>> first;
    Recorder<QList<Book>> second;
    first.listen(m_db->watchBooks(BookList::library));
    second.listen(m_db->watchBooks(BookList::library));
    settle(*m_db);
    // The first value is the query result on subscribing, here empty; the later counts in this
    // test include it.
    ASSERT_EQ(first.values.size(), 1u);
    EXPECT_TRUE(first.values[0].isEmpty());

    add(QStringLiteral("one"));
    settle(*m_db);
    ASSERT_EQ(first.values.size(), 2u);
    EXPECT_EQ(titles(first.values[1]), QStringList({"one"}));

    // A transaction with several writes is one notice.
    await(m_db->transaction([](Connection &c) {
        // Uses the job's own connection. Awaiting the database's insertBook in here would wait for
        // a job queued behind this very transaction, which could then not end.
        BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("two"), BookList::library, true));
        BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("three"), BookList::library, true));
    }));
    settle(*m_db);
    EXPECT_EQ(first.values.size(), 3u);

    // Rolled back: no rows, no notice.
    EXPECT_THROW(await(m_db->transaction([](Connection &c) {
                     BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("gone"), BookList::library, true));
                     throw StateError(QStringLiteral("stop"));
                 })),
                 StateError);
    // A write to a side table alone re-runs nothing; its announcement does.
    await(m_db->run([](Connection &c) { c.execute("INSERT INTO scope_sync_state VALUES ('k', '1')"); }));
    settle(*m_db);
    EXPECT_EQ(first.values.size(), 3u);
    // The mark names the table, so watches on books run again although no book row changed.
    await(m_db->run([](Connection &c) {
        c.execute("UPDATE scope_sync_state SET value = '2'");
        c.markChanged(QStringLiteral("books"));
    }));
    settle(*m_db);
    EXPECT_EQ(first.values.size(), 4u);
    EXPECT_EQ(second.values.size(), first.values.size());
    EXPECT_EQ(countBooks(), 3);
    EXPECT_TRUE(first.errors.empty());
}

TEST_F(AppDatabaseTest, SavepointRollsBackOnlyTheFailedPart)
{
    Recorder<QList<Book>> library;
    library.listen(m_db->watchBooks(BookList::library));
    settle(*m_db);

    const int kept = await(m_db->transaction([](Connection &c) {
        int ok = 0;
        for (const char *title : {"a", "", "c"}) {
            try {
                // The row is written before the throw, so the savepoint has something to undo. The
                // exception then leaves the savepoint and is caught inside the transaction, which
                // goes on with "c".
                c.savepoint([&] {
                    BooksTable::insertBook(c, BooksCompanion::insert(QString::fromUtf8(title), BookList::library, true));
                    if (!*title)
                        throw FormatError(QStringLiteral("empty title"));
                });
                ++ok;
            } catch (const FormatError &) {
            }
        }
        return ok;
    }));
    EXPECT_EQ(kept, 2);
    settle(*m_db);
    // One value from subscribing and one from the commit; the savepoints send none of their own.
    ASSERT_EQ(library.values.size(), 2u);
    EXPECT_EQ(library.values.back().size(), 2);

    // A nested transaction joins: the outer failure undoes the inner part too,
    // and its change mark goes with it.
    EXPECT_THROW(await(m_db->transaction([](Connection &c) {
                     c.transaction([&] {
                         BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("inner"), BookList::library, true));
                     });
                     // The inner call has returned by now and the outer transaction is still open:
                     // the inner end commits nothing.
                     EXPECT_TRUE(c.inTransaction());
                     throw StateError(QStringLiteral("outer fails"));
                 })),
                 StateError);
    settle(*m_db);
    EXPECT_EQ(countBooks(), 2);
    EXPECT_EQ(library.values.size(), 2u);
}

TEST_F(AppDatabaseTest, JobIssuedWhileATransactionRunsCompletesAfterIt)
{
    add(QStringLiteral("warm-up")); // the file is open and migrated
    std::mutex mutex;
    std::vector<QString> order;
    // Set by the transaction once it runs. Without waiting for it, the read could be issued before
    // the transaction has begun, and the test would not show a job waiting behind a running one.
    std::atomic<bool> started = false;
    Gate readIssued;
    auto slow = m_db->transaction([&](Connection &c) {
        started = true;
        readIssued.wait();
        BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("slow"), BookList::library, true));
        std::lock_guard lock(mutex);
        order.push_back(QStringLiteral("transaction"));
    });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    auto count = m_db->run([&](Connection &c) {
        std::lock_guard lock(mutex);
        order.push_back(QStringLiteral("read"));
        return *c.queryInt64("SELECT COUNT(*) FROM books");
    });
    readIssued.open();
    // The warm-up book and the slow one: the read sees the committed row although it was issued
    // while the insert was held back.
    EXPECT_EQ(await(count), 2);
    await(slow);
    EXPECT_EQ(order, (std::vector<QString>{"transaction", "read"}));
}

TEST_F(AppDatabaseTest, CloseFinishesQueuedJobsRefusesNewOnesAndEndsWatches)
{
    Recorder<QList<Book>> library;
    library.listen(m_db->watchBooks(BookList::library));
    settle(*m_db);

    Gate untilClosed;
    // Must be connected before close(), which sends the signal and so lets the held job go.
    untilClosed.openOnClose(*m_db);
    auto queued = m_db->run([&untilClosed](Connection &c) {
        untilClosed.wait();
        return BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("queued"), BookList::library, true));
    });
    auto closing = m_db->close();
    EXPECT_TRUE(m_db->isClosed());
    // The watch has ended as soon as close() returns, with no settling and before the end of
    // closing is awaited.
    EXPECT_EQ(library.done, 1);
    try {
        await(m_db->getAllLive());
        ADD_FAILURE() << "a closed database must refuse jobs";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("The library database is closed."));
    }
    // The job was accepted before the close, so it still runs and gives a row id.
    EXPECT_GT(await(queued), 0);
    await(closing);
    await(m_db->close()); // again: the same end

    // Listening to a closed database reports the state error, then ends.
    Recorder<QList<Book>> late;
    late.listen(m_db->watchBooks(BookList::library));
    ASSERT_TRUE(waitUntil([&] { return late.done == 1; }));
    ASSERT_EQ(late.errors.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(late.errors[0]), StateError);
    EXPECT_TRUE(late.values.empty());
    // The queued insert is committed after the watch has ended, so it adds no value.
    EXPECT_EQ(library.values.size(), 1u);

    // The row of the queued job is in the file.
    AppDatabase reopened(path());
    EXPECT_EQ(await(reopened.getAllLive()).size(), 1);
}

TEST_F(AppDatabaseTest, CancelledSubscriptionGetsNothingMore)
{
    Recorder<QList<Book>> library;
    WatchSubscription *sub = library.listen(m_db->watchBooks(BookList::library));
    settle(*m_db);
    sub->cancel();
    add(QStringLiteral("after"));
    settle(*m_db);
    EXPECT_EQ(library.values.size(), 1u);

    // A subscription dies with its context object, even with a run under way.
    auto context = std::make_unique<QObject>();
    int calls = 0;
    m_db->watchBooks(BookList::library).listen(context.get(), [&](const QList<Book> &) { ++calls; });
    // Destroyed straight after listening, before the test thread can run its event loop and
    // deliver the first value.
    context.reset();
    settle(*m_db);
    EXPECT_EQ(calls, 0);
}

TEST_F(AppDatabaseTest, DestroyingTheDatabaseFinishesItsJobs)
{
    Gate untilClosed;
    untilClosed.openOnClose(*m_db);
    auto pending = m_db->run([&untilClosed](Connection &c) {
        untilClosed.wait();
        return BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("x"), BookList::library, true));
    });
    // Destruction blocks the test thread until the job has ended. The job in turn waits for the
    // gate, so the closing signal has to come before that wait.
    m_db.reset();
    // Checked before any await: the destructor itself did the waiting, and the result can still be
    // read with the database gone.
    EXPECT_TRUE(pending.isFinished());
    EXPECT_GT(await(pending), 0);
}

namespace {

// Two kinds of state a service keeps per database: one made from the
// database, one that notes, when it goes, whether a job had ended.
struct KeptFromDatabase {
    explicit KeptFromDatabase(AppDatabase &db) : db(&db) {}
    AppDatabase *db;
};
struct KeptWitness {
    std::atomic<bool> *jobEnded = nullptr;
    bool *jobEndedFirst = nullptr;
    ~KeptWitness()
    {
        // The pointers are null until the test sets them, and then lead to locals of that test, so
        // the database has to go before those locals do.
        if (jobEndedFirst)
            *jobEndedFirst = jobEnded->load();
    }
};

} // namespace

// Services made anew per query share what the database keeps: one per
// database and type, gone with the database and only after the jobs queued
// before, which may read it, ended.
TEST_F(AppDatabaseTest, KeptStateIsOnePerDatabaseAndTypeAndOutlivesTheJobs)
{
    auto kept = m_db->kept<KeptFromDatabase>();
    EXPECT_EQ(kept->db, m_db.get());
    EXPECT_EQ(m_db->kept<KeptFromDatabase>(), kept);
    AppDatabase other(m_dir.file(QStringLiteral("other.sqlite")));
    EXPECT_NE(other.kept<KeptFromDatabase>(), kept);
    EXPECT_EQ(other.kept<KeptFromDatabase>()->db, &other);

    std::atomic<bool> jobEnded = false;
    bool jobEndedFirst = false;
    {
        // The block lets go of the test's own pointer, so that the database holds the last one and
        // decides when the witness goes.
        const auto witness = m_db->kept<KeptWitness>();
        witness->jobEnded = &jobEnded;
        witness->jobEndedFirst = &jobEndedFirst;
    }
    const std::weak_ptr<KeptFromDatabase> gone = kept;
    kept.reset();
    // Still alive without the test's pointer, because the database keeps its own.
    EXPECT_FALSE(gone.expired());

    Gate untilClosed;
    untilClosed.openOnClose(*m_db);
    m_db->run([&untilClosed, &jobEnded](Connection &) {
        untilClosed.wait();
        // The pause leaves time for state that is dropped too early to see the flag still false.
        QThread::msleep(20);
        jobEnded = true;
    });
    m_db.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(jobEndedFirst);
}

TEST_F(AppDatabaseTest, FeedCoreSignalsChangesAndCounts)
{
    // The feed takes shared ownership, so the database leaves the fixture; m_db is null from here
    // on and the fixture's helpers that use it cannot be called.
    auto db = std::shared_ptr<AppDatabase>(std::move(m_db));
    NativeFeedService feed(db);
    Recorder<int> ticks;
    ticks.listen(feed.changes());
    settle(*db);
    EXPECT_EQ(ticks.values, std::vector<int>({1}));
    await(db->insertBook(BooksCompanion::insert(QStringLiteral("a"), BookList::wishlist, true)));
    settle(*db);
    // The value itself does not grow; a change shows as one more element with the same 1.
    EXPECT_EQ(ticks.values, std::vector<int>({1, 1}));

    EXPECT_EQ(await(feed.count("SELECT COUNT(*) AS n FROM books WHERE list = ?", {qint64(1)})), 1);
    EXPECT_EQ(await(feed.count("SELECT COUNT(*) AS n FROM books WHERE list = ?", {qint64(0)})), 0);
    // The query must give exactly one row with an integer in a column named n. No row and two rows
    // fail with StateError, text with TypeError and a column named m with SqliteError.
    EXPECT_THROW(await(feed.count("SELECT 1 AS n FROM books WHERE 0")), StateError);
    EXPECT_THROW(await(feed.count("SELECT 1 AS n UNION ALL SELECT 2")), StateError);
    EXPECT_THROW(await(feed.count("SELECT 'x' AS n")), TypeError);
    EXPECT_THROW(await(feed.count("SELECT 1 AS m")), SqliteError);

    NativeFeedServiceProvider provider;
    const auto service = provider.read(db);
    EXPECT_EQ(provider.read(db), service);
    auto other = std::make_shared<AppDatabase>(m_dir.file(QStringLiteral("other.sqlite")));
    EXPECT_NE(provider.read(other), service);
    EXPECT_EQ(provider.read(other)->database(), other);
}

namespace {
// The shape every store's async wrapper has: a coroutine with by-value
// parameters that awaits a job using them (the values go in as arguments, see
// AppDatabase::run).
QCoro::Task<QString> titleThroughJob(AppDatabase *db, QString title, QStringList extra)
{
    co_return co_await db->run(
        [](Connection &c, const QString &t, const QStringList &e) {
            // Insert and read share one job, so no other job can come between them.
            const qint64 id =
                BooksTable::insertBook(c, BooksCompanion::insert(t + e.join(QString()), BookList::library, true));
            return BooksTable::getById(c, id)->title;
        },
        title, extra);
}
QCoro::Task<QString> titleThroughTransaction(AppDatabase *db, QString title, QStringList extra)
{
    auto job = [title, extra](Connection &) { return title + extra.join(QString()) + QStringLiteral("!"); };
    co_return co_await db->transaction(std::move(job));
}
QCoro::Task<int> failingTransaction(AppDatabase *db, QStringList titles)
{
    co_return co_await db->transaction(
        [](Connection &c, const QStringList &all) -> int {
            // The rows are written before the throw, so the rollback has real work to undo.
            for (const QString &t : all)
                BooksTable::insertBook(c, BooksCompanion::insert(t, BookList::library, true));
            throw StateError(QStringLiteral("undo"));
        },
        titles);
}
} // namespace

TEST_F(AppDatabaseTest, CoroutineWrappersAwaitJobsWithTheirValues)
{
    const QStringList extra{QString::number(42)}; // heap data, so a double free would show
    EXPECT_EQ(runTask(titleThroughJob(m_db.get(), QString::number(1), extra)), QStringLiteral("142"));
    EXPECT_EQ(runTask(titleThroughTransaction(m_db.get(), QString::number(2), extra)), QStringLiteral("242!"));
    EXPECT_THROW(runTask(failingTransaction(m_db.get(), {QString::number(3), QString::number(4)})), StateError);
    // Only the row of the first call: the second writes none and the third rolls back its two.
    EXPECT_EQ(countBooks(), 1);
}

// The files of a library while it is open are what a killed process leaves
// behind; a reader of those must find every committed row. Once closed, the
// database file alone holds the library.
TEST_F(AppDatabaseTest, CommittedRowsAreInTheFilesOfAnOpenLibraryAndInTheFileAloneOnceClosed)
{
    for (const char *title : {"one", "two", "three"})
        add(QString::fromLatin1(title));

    const QString killed = m_dir.file(QStringLiteral("killed"));
    ASSERT_TRUE(QDir().mkpath(killed));
    const QDir folder(m_dir.path());
    // The pattern also takes in the companion files SQLite keeps beside the database, such as the
    // write-ahead log, where recent commits can stand.
    for (const QString &name : folder.entryList({QStringLiteral("library.sqlite*")}, QDir::Files))
        ASSERT_TRUE(QFile::copy(folder.filePath(name), QDir(killed).filePath(name)));
    {
        // Comes before the normal open below, which may fold the log into the copied file and
        // leave nothing to test. The braces close this reader first.
        Connection reader(QDir(killed).filePath(QStringLiteral("library.sqlite")), Connection::OpenMode::readOnly);
        EXPECT_EQ(reader.queryInt64("SELECT COUNT(*) FROM books"), 3) << "read-only, with the log beside the file";
    }
    {
        AppDatabase reopened(QDir(killed).filePath(QStringLiteral("library.sqlite")));
        EXPECT_EQ(await(reopened.getAllLive()).size(), 3);
    }

    await(m_db->close());
    // The folder is listed again from disk; after a close no companion file is left.
    EXPECT_EQ(folder.entryList({QStringLiteral("library.sqlite*")}, QDir::Files),
              QStringList{QStringLiteral("library.sqlite")});
    const QString alone = m_dir.file(QStringLiteral("alone.sqlite"));
    ASSERT_TRUE(QFile::copy(path(), alone));
    Connection reader(alone, Connection::OpenMode::readOnly);
    EXPECT_EQ(reader.queryInt64("SELECT COUNT(*) FROM books"), 3);
}

// The file alone (as a power cut would leave it if the log was never synced)
// holds a commit a few seconds after the writes went quiet, while the
// library stays open.
TEST_F(AppDatabaseTest, CommitsReachTheFileSoonAfterTheWritesGoQuiet)
{
    for (const char *title : {"one", "two"})
        add(QString::fromLatin1(title));
    const QString alone = m_dir.file(QStringLiteral("alone.sqlite"));
    const auto rowsInFileAlone = [&] {
        // QFile::copy does not overwrite, so the copy of the last try has to go first.
        QFile::remove(alone);
        // Copies the main file only: rows that are still just in the log are not counted.
        if (!QFile::copy(path(), alone))
            return qint64(-1);
        try {
            Connection reader(alone, Connection::OpenMode::readOnly);
            return reader.queryInt64("SELECT COUNT(*) FROM books").value_or(-1);
        } catch (const SqliteError &) {
            return qint64(-1); // copied while a checkpoint wrote it
        }
    };
    QDeadlineTimer deadline(20000);
    qint64 rows = rowsInFileAlone();
    while (rows != 2 && !deadline.hasExpired()) {
        // Puts the test thread to sleep without running its event loop, so the write into the file
        // must come about without help from this thread.
        QThread::msleep(200);
        rows = rowsInFileAlone();
    }
    EXPECT_EQ(rows, 2);
    // Closing would also move the rows into the file, so this shows that it was not the cause.
    EXPECT_FALSE(m_db->isClosed());
    EXPECT_EQ(await(m_db->getAllLive()).size(), 2);
}
