// The series screen's figures over a large library: 100,000 copies, of which
// 20,000 belong to 5,000 series (a few with a year as their top volume).
// Side by side: the bare series query, and the same query followed by the
// grouping and every card's figures (subtitle, gaps, tile labels). Target:
// the second within 1.5 times the first; the ratio is the "vsQuery" counter
// of the second benchmark.
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/series/series_groups.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/bench_main.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;
constexpr int kSeries = 5'000;
constexpr int kSeriesCopies = 20'000;

// Exactly the share asked for: the generator's own series go, then every
// fifth copy joins one of 5,000 series, four volumes each; one series in
// fifty has a year for its last volume.
struct SeriesLibrary : bench::GeneratedLibrary {
    double queryNs = 0;

    SeriesLibrary()
        : GeneratedLibrary(
              kCopies, [](test::LibraryProfile &profile) { profile.removedPercent = 0; },
              [](Connection &c) {
                  c.execute("UPDATE books SET series = NULL, series_index = NULL");
                  c.execute("UPDATE books SET series = 'Series ' || ((id / 5) % ?1), "
                            "series_index = CASE WHEN (id / 5) % 50 = 0 AND (id / 5) / ?1 = 3 THEN 1984 "
                            "ELSE (id / 5) / ?1 + 1 END WHERE id % 5 = 0 AND id <= ?2",
                            qint64(kSeries), qint64(kSeriesCopies * 5));
              })
    {
    }
};

std::unique_ptr<SeriesLibrary> g_library;

SeriesLibrary &library()
{
    return bench::keptAcrossRuns(g_library);
}

QList<Book> readSeries(SeriesLibrary &lib)
{
    return runTask(toTask(lib.db->run([](Connection &c) { return BooksTable::seriesBooks(c); })));
}

// What the cards show, computed for every group.
qsizetype figures(const QList<SeriesGroup> &groups)
{
    qsizetype out = 0;
    for (const SeriesGroup &group : groups) {
        out += SeriesGroups::subtitle(group).size() + SeriesGroups::missingPills(group).size();
        for (const Book &copy : group.copies)
            out += SeriesGroups::tileLabel(copy).size();
    }
    return out;
}

void BM_SeriesQuery(benchmark::State &state)
{
    SeriesLibrary &lib = library();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QList<Book> books = readSeries(lib);
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (books.size() != kSeriesCopies)
            state.SkipWithError("not the 20,000 series copies");
        benchmark::DoNotOptimize(books);
    }
    lib.queryNs = total / double(state.iterations());
}
BENCHMARK(BM_SeriesQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeriesQueryAndGrouping(benchmark::State &state)
{
    SeriesLibrary &lib = library();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const QList<SeriesGroup> groups = SeriesGroups::group(readSeries(lib));
        benchmark::DoNotOptimize(figures(groups));
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (groups.size() != kSeries)
            state.SkipWithError("not the 5,000 series");
    }
    if (lib.queryNs > 0)
        state.counters["vsQuery"] = total / double(state.iterations()) / lib.queryNs;
}
BENCHMARK(BM_SeriesQueryAndGrouping)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
