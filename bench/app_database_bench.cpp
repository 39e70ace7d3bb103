// Speed of the library database layer: bulk inserts in one transaction, the
// round trip of an empty job, the round trip of a watch after a commit, and
// the cost of a one-row commit in the product's journal against SQLite's
// default one.

#include "data/db/app_database.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

// Processes events until the future is finished, as the interface thread
// would while a coroutine awaits it.
template <typename T>
T awaitOnLoop(QFuture<T> future)
{
    struct Outcome {
        bool done = false;
    } outcome;
    // The state comes in as parameters, not captures: a coroutine copies its parameters into its
    // own frame, while captures would stay in the lambda object. `outcome` lives on the caller's
    // stack and outlasts its use, since the loop below doesn't end before `done` is set.
    auto driver = [](QFuture<T> f, Outcome *out) -> QCoro::Task<> {
        co_await f;
        out->done = true;
    };
    auto task = driver(future, &outcome);
    // A future that is already finished sets `done` before this test, so the loop is skipped.
    // Otherwise each pass sleeps until an event arrives rather than spinning.
    while (!outcome.done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

// Takes the samples by value because sorting reorders them. With an even count it picks the upper
// of the two middle values: of 4 samples, index 2, the third smallest. No samples give 0.
double medianMicros(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Every field follows from `i` alone, so each run inserts the same rows. For 35: wishlist (35 % 5
// is 0), 135 pages, rating 3.5, and series "Saga" at index 11, because 35 % 7 is 0 and 35 % 12 is
// 11. The ISBN is 978 and `i` padded to ten digits, 9780000000035, so it differs for each row; its
// last digit is not a computed check digit.
BooksCompanion generatedBook(int i)
{
    const QString n = QString::number(i);
    return BooksCompanion::insert(
        QStringLiteral("Generated title number ") + n, i % 5 == 0 ? BookList::wishlist : BookList::library, true,
        {.isbn = QStringLiteral("978%1").arg(i, 10, 10, QLatin1Char('0')),
         .authors = QStringLiteral("Author ") + QString::number(i % 997) + QStringLiteral(", Second Author"),
         .description = QStringLiteral("A description of a generated book, long enough to look like one."),
         .publisher = QStringLiteral("Publisher ") + QString::number(i % 31),
         .publishedDate = QStringLiteral("2001-05-17"),
         .pageCount = qint64(100 + i % 700),
         .categories = QStringLiteral("Fiction, Adventure"),
         .status = ReadingStatus(i % 3),
         .rating = (i % 4) + 0.5,
         .series = i % 7 == 0 ? std::optional<QString>(QStringLiteral("Saga")) : std::nullopt,
         .seriesIndex = i % 7 == 0 ? std::optional<double>(i % 12) : std::nullopt,
         .updatedAt = qint64(1'700'000'000'000) + i});
}

void BM_InsertBooksInOneTransaction(benchmark::State &state)
{
    const int rows = int(state.range(0));
    // Built before the loop so that formatting the strings is not part of the measured time.
    std::vector<BooksCompanion> books;
    books.reserve(std::size_t(rows));
    for (int i = 0; i < rows; ++i)
        books.push_back(generatedBook(i));
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        auto db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        awaitOnLoop(db->run([](Connection &) {})); // open and create the schema
        state.ResumeTiming();

        // The job may hold `books` by reference because awaitOnLoop does not return before the
        // transaction has finished.
        awaitOnLoop(db->transaction([&books](Connection &c) {
            for (const BooksCompanion &book : books)
                BooksTable::insertBook(c, book);
        }));

        state.PauseTiming();
        // Destroyed while the timer is paused, so that closing the database is not counted as
        // insert time.
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
// Real time, because the inserts run on the database's worker and the calling thread's CPU time
// would leave them out.
BENCHMARK(BM_InsertBooksInOneTransaction)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EmptyJobRoundTrip(benchmark::State &state)
{
    test::TempDir dir;
    AppDatabase db(dir.file(QStringLiteral("library.sqlite")));
    // The first job pays for opening the library, so it runs before any sample is taken.
    awaitOnLoop(db.run([](Connection &) {}));
    std::vector<double> samples;
    samples.reserve(100'000);
    for (auto _ : state) {
        const auto start = Clock::now();
        awaitOnLoop(db.run([](Connection &) {}));
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["median_us"] = medianMicros(samples);
}
BENCHMARK(BM_EmptyJobRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WatchRoundTrip(benchmark::State &state)
{
    test::TempDir dir;
    AppDatabase db(dir.file(QStringLiteral("library.sqlite")));
    const qint64 id = awaitOnLoop(db.insertBook(BooksCompanion::insert(QStringLiteral("watched"), BookList::library, true)));

    // Atomic because the worker stores it while this thread loads it.
    std::atomic<qint64> committedAt{0}; // steady-clock ticks, written on the worker
    int values = 0;
    Clock::time_point deliveredAt;
    // Declared after the variables the listener writes to, so it is destroyed before them.
    QObject context;
    db.watch<qint64>({QStringLiteral("books")},
                     [id](Connection &c) {
                         return *c.queryInt64("SELECT updated_at FROM books WHERE id = ?", id);
                     })
        .listen(&context, [&](const qint64 &) {
            ++values;
            deliveredAt = Clock::now();
        });
    // Waits out the watch's initial value; otherwise the first iteration could take it for the
    // delivery of its own commit.
    while (values < 1)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    std::vector<double> samples;
    qint64 stamp = 0;
    for (auto _ : state) {
        const int before = values;
        // A new stamp each time, so every commit changes the value the watch reads.
        ++stamp;
        // The future is dropped on purpose: the iteration ends when the listener has counted a new
        // value, not when the job reports back.
        db.run([id, stamp, &committedAt](Connection &c) {
            c.transaction([&] {
                c.execute("UPDATE books SET updated_at = ? WHERE id = ?", stamp, id);
                c.markChanged(QStringLiteral("books"));
            });
            // Taken after the transaction returns, so the sample leaves out the commit itself and
            // covers only the way from there to the listener.
            committedAt = Clock::now().time_since_epoch().count();
        });
        while (values == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto committed = Clock::time_point(Clock::duration(committedAt.load()));
        samples.push_back(std::chrono::duration<double, std::micro>(deliveredAt - committed).count());
    }
    state.counters["median_us"] = medianMicros(samples);
}
BENCHMARK(BM_WatchRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One job committing one row, as a bulk "Mark as read" commits each copy: on
// a library as the product opens it (write-ahead log, synchronous=NORMAL)
// and on one switched back to SQLite's defaults (rollback journal,
// synchronous=FULL), taken in turns so both sides see the same load.
void BM_SingleRowCommit(benchmark::State &state)
{
    test::TempDir dir;
    AppDatabase product(dir.file(QStringLiteral("product.sqlite")));
    AppDatabase rollback(dir.file(QStringLiteral("rollback.sqlite")));
    // Indexed by `side` below: 0 is the product's row, 1 the rollback library's.
    std::vector<qint64> ids;
    for (AppDatabase *db : {&product, &rollback})
        ids.push_back(awaitOnLoop(db->insertBook(BooksCompanion::insert(QStringLiteral("read"), BookList::library, true))));
    // Sent with run, not transaction, as SQLite does not let these settings change inside an open
    // transaction.
    awaitOnLoop(rollback.run([](Connection &c) {
        c.exec("PRAGMA journal_mode=DELETE");
        c.exec("PRAGMA synchronous=FULL");
    }));
    const auto mode = [](AppDatabase &db) {
        return awaitOnLoop(db.run([](Connection &c) {
            return c.queryText("PRAGMA journal_mode").value_or(QString()) + QLatin1Char('/') +
                   c.queryText("PRAGMA synchronous").value_or(QString());
        }));
    };
    // SQLite answers a journal_mode request with the mode in effect instead of failing, so a
    // switch that did not happen would go unnoticed. In the synchronous part, 1 is NORMAL and 2 is
    // FULL.
    if (mode(product) != QLatin1String("wal/1") || mode(rollback) != QLatin1String("delete/2")) {
        state.SkipWithError("the libraries are not in the journal modes compared");
        return;
    }

    std::vector<double> productSamples, rollbackSamples;
    qint64 status = 0;
    for (auto _ : state) {
        // Cycles 1, 2, 0, so each update really changes the status.
        status = (status + 1) % 3;
        for (int side = 0; side < 2; ++side) {
            AppDatabase &db = side == 0 ? product : rollback;
            const qint64 id = ids[std::size_t(side)];
            // The sample spans the job's round trip as well as the commit. Both sides carry that
            // same overhead, which pulls the speedup below the ratio of the bare commits.
            const auto start = Clock::now();
            awaitOnLoop(db.transaction([id, status](Connection &c) {
                c.execute("UPDATE books SET status = ?, updated_at = updated_at + 1 WHERE id = ?", status, id);
                c.markChanged(QStringLiteral("books"));
            }));
            (side == 0 ? productSamples : rollbackSamples)
                .push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    const double wal = medianMicros(productSamples);
    const double full = medianMicros(rollbackSamples);
    state.counters["wal_normal_us"] = wal;
    state.counters["rollback_full_us"] = full;
    // Median over median: 50 us against 400 us gives 8. A zero median gives 0 instead of a
    // division by zero.
    state.counters["speedup"] = wal > 0 ? full / wal : 0;
}
// The time reported per iteration adds up one commit on each side; the counters hold the separate
// figures, from 2000 samples each.
BENCHMARK(BM_SingleRowCommit)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

} // namespace
