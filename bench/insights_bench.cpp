// The insights summary over a large library: 100,000 copies, most of them
// valued (manual values and automatic valuations from the generator).
// Side by side: the plain statements that define the figures (the value
// expression with its ISBN canonicalisation, the recursive split of authors
// and categories with its trim) run bare on the connection, and the
// service's load through the database worker (stored value parts, the
// split in C++), after one load has brought the stored parts up to date.
// Target: the load under 300 ms and within 1.2x of its own statements run
// bare; "vsPlain" is its ratio to the plain run.
#include "data/books/inventory_value_sql.h"
#include "data/books/shelf_facts.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/stats/insights_summary_service.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/bench_main.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QDateTime>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;

std::string plainTop(const char *column)
{
    std::string chars;
    for (int c : {9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201,
                  8202, 8232, 8233, 8239, 8287, 12288, 65279})
        chars += (chars.empty() ? "" : "||") + std::string("char(") + std::to_string(c) + ")";
    const std::string col = column;
    return "WITH RECURSIVE split(id,position,value,rest) AS (SELECT id,0,''," + col +
           "||',' FROM books WHERE deleted=0 AND list=0 AND ownership_state IN (0,1) AND " + col +
           " IS NOT NULL UNION ALL SELECT id,position+1,trim(substr(rest,1,instr(rest,',')-1)," + chars +
           "),substr(rest,instr(rest,',')+1) FROM split WHERE rest<>'') SELECT value,COUNT(*) AS n,"
           "MIN(printf('%020d:%020d',id,position)) AS first FROM split WHERE value<>'' GROUP BY value "
           "ORDER BY n DESC,first,value LIMIT 5";
}

const char *const kPlainAggregate =
    "SELECT COUNT(*),SUM(CASE WHEN list=0 AND ownership_state IN (0,1) THEN 1 ELSE 0 END),"
    "SUM(CASE WHEN list=1 THEN 1 ELSE 0 END),"
    "SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND status=2 THEN 1 ELSE 0 END),"
    "SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND minor IS NOT NULL THEN 1 ELSE 0 END),"
    "SUM(CASE WHEN list=0 AND ownership_state IN (0,1) THEN COALESCE(minor,0) ELSE 0 END),"
    "COUNT(DISTINCT CASE WHEN list=0 AND ownership_state IN (0,1) AND COALESCE(series,'')<>'' THEN series END),"
    "SUM(CASE WHEN list=0 AND ownership_state IN (0,1) THEN COALESCE(page_count,0) ELSE 0 END) FROM valued";

struct InsightsLibrary : bench::GeneratedLibrary {
    double plainNs = 0;

    InsightsLibrary() : GeneratedLibrary(kCopies)
    {
        // Brings the stored value parts up to date, as the shelf does in the
        // background.
        runTask(InsightsSummaryService(db).load());
    }
};

std::unique_ptr<InsightsLibrary> g_library;

InsightsLibrary &library() { return bench::keptAcrossRuns(g_library); }

void BM_PlainStatements(benchmark::State &state)
{
    InsightsLibrary &lib = library();
    double total = 0;
    for (auto _ : state) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const auto start = std::chrono::steady_clock::now();
        const qint64 owned = runTask(toTask(lib.db->run([now](Connection &c) {
            Statement row = c.query(InventoryValueSql::cte() + kPlainAggregate, now);
            row.step();
            const qint64 owned = row.int64(1);
            for (const char *column : {"authors", "categories"}) {
                Statement top = c.query(plainTop(column));
                while (top.step()) {
                }
            }
            return owned;
        })));
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(owned);
    }
    lib.plainNs = total / double(state.iterations());
}
BENCHMARK(BM_PlainStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The load through the database worker, and in the same iteration its own
// statements run bare on the worker's connection (InsightsSummaryService::load
// on the connection, no job or transaction around it): "vsBare" is the
// worker's overhead, "vsPlain" the ratio to the plain statements.
void BM_Load(benchmark::State &state)
{
    InsightsLibrary &lib = library();
    const InsightsSummaryService service(lib.db);
    double total = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const InsightsSummary s = runTask(service.load());
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (s.total == 0)
            state.SkipWithError("an empty library");
        benchmark::DoNotOptimize(s.totalMinor);
        state.PauseTiming();
        bare += runTask(toTask(lib.db->run([](Connection &c) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(InsightsSummaryService::load(c, QDateTime::currentMSecsSinceEpoch()));
            return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        })));
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["bare_ms"] = bare / n / 1e6;
    state.counters["vsBare"] = total / bare;
    if (lib.plainNs > 0)
        state.counters["vsPlain"] = total / n / lib.plainNs;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Where the load's time goes, each part timed on the worker.
void BM_LoadParts(benchmark::State &state)
{
    InsightsLibrary &lib = library();
    std::array<double, 4> parts{};
    for (auto _ : state) {
        const auto took = runTask(toTask(lib.db->run([](Connection &c) {
            std::array<double, 4> ms{};
            auto time = [](auto &&fn) {
                const auto start = std::chrono::steady_clock::now();
                fn();
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            };
            ms[0] = time([&] { ShelfFacts::refresh(c); });
            ms[1] = time([&] { benchmark::DoNotOptimize(InsightsSummaryService::topAuthorsAndGenres(c)); });
            ms[2] = time([&] { benchmark::DoNotOptimize(InsightsSummaryService::manualRoundingCorrection(c)); });
            ms[3] = time([&] { benchmark::DoNotOptimize(InsightsSummaryService::load(c, QDateTime::currentMSecsSinceEpoch())); });
            return ms;
        })));
        for (std::size_t i = 0; i < parts.size(); ++i)
            parts[i] += took[i];
    }
    const double n = double(state.iterations());
    state.counters["refresh_ms"] = parts[0] / n;
    state.counters["top_ms"] = parts[1] / n;
    state.counters["correction_ms"] = parts[2] / n;
    state.counters["whole_ms"] = parts[3] / n;
}
BENCHMARK(BM_LoadParts)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
