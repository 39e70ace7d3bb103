// The queue counts the sync status tile re-reads after every change of books,
// over 100,000 outbox rows and a few hundred conflicts, beside the two bare
// counts run as separate statements. Target: under 10 ms, within 1.3x of the
// bare counts.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/outbox/book_sync_store.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/crypto.h"

#include <QCoroFuture>

#include <benchmark/benchmark.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

// Outbox rows the queue holds; the first kConflicts of them also get a conflict row, so the two
// tables differ widely in size.
constexpr int kRows = 100'000;
constexpr int kConflicts = 300;

// The members' order matters: db is destroyed before dir, so the database object is gone before
// its directory.
struct Queue {
    test::TempDir dir;
    std::unique_ptr<AppDatabase> db;

    Queue()
    {
        db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        // One transaction holds all 100,300 inserts, so filling pays for a single commit rather
        // than one per row.
        runTask(toTask(db->transaction([](Connection &c) {
            for (int i = 0; i < kRows; ++i) {
                // Kept in a variable because the conflict row below must carry the same mutation
                // id as its outbox row.
                const QString mutation = uuidV4();
                c.execute("INSERT INTO sync_outbox(mutation_id, uuid, base_revision, patch, base_record) "
                          "VALUES(?, ?, 1, '{\"notes\":\"x\"}', '{}')",
                          mutation, uuidV4());
                if (i < kConflicts)
                    c.execute("INSERT INTO sync_conflicts(mutation_id, uuid, payload) VALUES(?, ?, '{}')", mutation,
                              uuidV4());
            }
        })));
    }
};

std::unique_ptr<Queue> queue;

Queue &theQueue()
{
    // Both benchmarks go through this one pointer, so they count the same rows.
    return bench::keptAcrossRuns(queue);
}

void BM_QueueState(benchmark::State &state)
{
    Queue &q = theQueue();
    for (auto _ : state) {
        const SyncQueueState counts =
            runTask(toTask(q.db->run([](Connection &c) { return BookSyncStore::queueState(c); })));
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_QueueState)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareCounts(benchmark::State &state)
{
    Queue &q = theQueue();
    for (auto _ : state) {
        // Both counts share one callback, so this side makes one trip through run(), as the
        // queueState() side does, and the ratio compares the statements rather than the trips.
        const auto counts = runTask(toTask(q.db->run([](Connection &c) {
            return std::pair(c.queryInt64("SELECT count(*) FROM sync_outbox"),
                             c.queryInt64("SELECT count(*) FROM sync_conflicts"));
        })));
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_BareCounts)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
