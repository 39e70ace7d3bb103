// What the shelf's own reader of extension records buys when the search
// texts of a 100,000-copy generated library are read into memory, all on
// one connection and one thread: the texts as the shelf reads them (most
// records straight from their JSON text, the rest by SQLite), beside the
// same texts worked out by SQLite's JSON functions alone, and beside the
// records parsed with nlohmann's parser (the copies' columns read the same
// way, the three values taken from the parsed record).

#include "data/books/shelf_facts.h"
#include "support/bench_library.h"
#include "support/bench_main.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<bench::GeneratedLibrary> g_library;

bench::GeneratedLibrary &library()
{
    return bench::keptAcrossRuns(g_library, 100'000);
}

template <typename F>
double timed(F &&work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void lowered(std::string &out, std::string_view text)
{
    for (char ch : text)
        out += ch >= 'A' && ch <= 'Z' ? char(ch + ('a' - 'A')) : ch;
}

// The texts with each record parsed by nlohmann's parser (depth-limited as
// the application parses stored records), the copies' columns as the shelf
// reads them.
std::size_t textsByNlohmann(Connection &c)
{
    std::size_t bytes = 0;
    Statement rows = c.query("SELECT b.title,b.authors,b.isbn,b.series,b.categories,e.record FROM books b "
                             "LEFT JOIN book_extensions e ON e.uuid=b.uuid");
    std::string text;
    while (rows.step()) {
        text.assign(1, '\x1f');
        for (int column = 0; column < 5; ++column) {
            lowered(text, rows.utf8View(column));
            text += '\x1f';
        }
        if (!rows.isNull(5)) {
            const std::optional<Json> record = tryParseJson(rows.utf8(5));
            const auto value = [&](const char *key) {
                if (record && record->is_object())
                    if (const auto it = record->find(key); it != record->end() && it->is_string())
                        lowered(text, it->get_ref<const std::string &>());
                text += '\x1f';
            };
            value("shelfName");
            value("physicalLocation");
            if (record && record->is_object())
                if (const auto it = record->find("tags"); it != record->end() && it->is_array())
                    for (const Json &tag : *it)
                        if (tag.is_string()) {
                            lowered(text, tag.get_ref<const std::string &>());
                            text += '\x1f';
                        }
        }
        bytes += text.size();
    }
    return bytes;
}

std::size_t textsBySqlite(Connection &c)
{
    std::size_t bytes = 0;
    Statement rows = c.query(ShelfSearch::textSql());
    while (rows.step())
        bytes += rows.utf8View(1).size();
    return bytes;
}

void BM_SearchTextsRead(benchmark::State &state)
{
    AppDatabase &db = *library().db;
    double own = 0, sqlite = 0, nlohmann = 0;
    for (auto _ : state) {
        const auto run = [](Connection &c) {
            std::array<double, 3> ms{};
            ShelfSearch::forget(c);
            // One pass on this connection: a limit keeps the reading off
            // the side-by-side connections.
            ms[0] = timed([&] { c.transaction([&] { ShelfSearch::prepare(c, 1'000'000'000); }); });
            ShelfSearch::forget(c);
            ms[1] = timed([&] { benchmark::DoNotOptimize(textsBySqlite(c)); });
            ms[2] = timed([&] { benchmark::DoNotOptimize(textsByNlohmann(c)); });
            return ms;
        };
        const auto ms = test::runTask(toTask(db.run(run)), std::chrono::minutes(5));
        own += ms[0];
        sqlite += ms[1];
        nlohmann += ms[2];
        state.SetIterationTime(ms[0] / 1000.0);
    }
    const double n = double(state.iterations());
    state.counters["own_reader_ms"] = own / n;
    state.counters["sqlite_json_ms"] = sqlite / n;
    state.counters["nlohmann_ms"] = nlohmann / n;
    state.counters["sqlite_over_own"] = own > 0 ? sqlite / own : 0;
    state.counters["nlohmann_over_own"] = own > 0 ? nlohmann / own : 0;
}
BENCHMARK(BM_SearchTextsRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
