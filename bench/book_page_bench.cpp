// Opening a book page in the real application binary under Xvfb, driven
// through its diagnostics probe (VELTRANE_PROBE): the application starts on
// a local library, its shelf paints its first page, then the probe pushes
// "/book/<id>" for one copy after another (popping each page again), and the
// time runs from the push until the frame that first shows the copy has been
// swapped. The library holds 100,000 copies in one case and 10 in the other;
// the two alternate launch by launch, side by side in one run (targets: under
// 100 ms on the big library, within 1.2 times the small one).
//
// The opened copies have no ISBN and no cover address, so the page asks no
// metadata service and loads no picture over the network; every other field
// is the realistic generator's. Every launch starts over the home as
// prepared, so no launch profits from what an earlier one left behind.
//
// Xvfb: $VELTRANE_XVFB_DISPLAY when set, else a server of our own on a free
// display.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/library_generator.h"
#include "support/probed_app.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace veltrane;
using namespace veltrane::bench;

namespace {

constexpr int kBigLibrary = 100'000;
constexpr int kSmallLibrary = 10;
constexpr int kOpensPerLaunch = 6;

// The library file with `copies` copies; gives the ids of the copies to open
// (live, spread over the table), which lose their ISBN and cover address.
QCoro::Task<std::vector<qint64>> makeLibrary(QString file, int copies)
{
    AppDatabase db(file);
    auto fill = db.run(
        [](Connection &c, int n) {
            test::LibraryProfile profile;
            profile.copies = n;
            profile.removedPercent = 0;
            test::generateLibrary(c, profile);
            const std::vector<qint64> live = c.queryList(
                "SELECT id FROM books WHERE deleted = 0 AND list = 0 ORDER BY id", [](Statement &s) { return s.int64(0); });
            std::vector<qint64> chosen;
            for (int i = 0; i < kOpensPerLaunch && !live.empty(); ++i)
                chosen.push_back(live[(live.size() - 1) * size_t(i) / size_t(kOpensPerLaunch - 1)]);
            c.transaction([&] {
                for (qint64 id : chosen)
                    c.execute("UPDATE books SET isbn = NULL, cover_url = NULL, local_cover_path = NULL WHERE id = ?", id);
                return 0;
            });
            return chosen;
        },
        copies);
    std::vector<qint64> chosen = co_await fill;
    co_await db.close();
    co_return chosen;
}

QCoro::Task<std::vector<qint64>> prepareDocuments(QString documents, int copies)
{
    const QString folder = QDir(documents).filePath(QStringLiteral("libraries/local-v1"));
    QDir().mkpath(folder);
    std::vector<qint64> chosen = co_await makeLibrary(QDir(folder).filePath(QStringLiteral("library.sqlite")), copies);
    co_await markWelcomeSeen(documents);
    co_return chosen;
}

// One library as prepared, and the copies each launch opens in it.
class Library {
public:
    explicit Library(int copies)
        : m_homes([this, copies](const QString &documents) {
              std::fprintf(stderr, "preparing a library of %d copies\n", copies);
              m_chosen = test::runTask(prepareDocuments(documents, copies), std::chrono::minutes(10));
              if (m_chosen.size() != size_t(kOpensPerLaunch))
                  throw std::runtime_error("too few copies to open");
          })
    {
    }

    const std::vector<qint64> &chosen()
    {
        m_homes.prepare();
        return m_chosen;
    }
    HomeCopies &homes() { return m_homes; }

private:
    std::vector<qint64> m_chosen;
    HomeCopies m_homes;
};

Display *g_display = nullptr;
Library *g_big = nullptr;
Library *g_small = nullptr;
int g_runs = 0;

struct Opens {
    std::vector<double> all;
    std::vector<double> first;
};

// One launch: the shelf's first page, then each chosen copy's page opened
// and popped again; the times from push to painted page, in ms.
void launchAndOpen(Library &library, Opens &out)
{
    const HomeCopies::Home home = library.homes().fresh();
    ProbedApp app(VELTRANE_APP_BINARY, home.path, g_display->name(),
                  library.homes().scratch(QStringLiteral("probe-%1.txt").arg(++g_runs)));
    app.waitFor(isPainted);
    // The saved view is read after the first frame: let the shelf settle.
    while (app.poll(isPainted, std::chrono::milliseconds(500))) {
    }
    bool first = true;
    for (qint64 id : library.chosen()) {
        const std::string command = "book " + std::to_string(id);
        app.send(command);
        const Mark pushed = app.waitFor([&](const Mark &m) {
            return m.event == "shelf-command" && m.line.find(" " + command) != std::string::npos;
        });
        const Mark painted = app.waitEvent("book-page-painted");
        if (painted.fields.size() < 4 || painted.fields[2] != std::to_string(id) || painted.fields[3] != "loaded")
            throw std::runtime_error("the book page did not show the copy: " + painted.line);
        const double ms = double(painted.monoUs - pushed.monoUs) / 1000.0;
        out.all.push_back(ms);
        if (first)
            out.first.push_back(ms);
        first = false;
        app.send("back");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    app.stop();
}

void BM_OpenBookPage(benchmark::State &state)
{
    Opens big, small;
    try {
        g_big->chosen();
        g_small->chosen();
        bool bigFirst = false;
        for (auto _ : state) {
            bigFirst = !bigFirst;
            for (bool isBig : bigFirst ? std::vector{true, false} : std::vector{false, true}) {
                Opens &opens = isBig ? big : small;
                const size_t before = opens.all.size();
                launchAndOpen(isBig ? *g_big : *g_small, opens);
                if (isBig) {
                    std::vector<double> mine(opens.all.begin() + long(before), opens.all.end());
                    state.SetIterationTime(median(mine) / 1000.0);
                }
            }
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["big_median_ms"] = median(big.all);
    state.counters["big_p90_ms"] = quantile(big.all, 0.9);
    state.counters["big_max_ms"] = quantile(big.all, 1.0);
    state.counters["big_first_median_ms"] = median(big.first);
    state.counters["small_median_ms"] = median(small.all);
    state.counters["small_p90_ms"] = quantile(small.all, 0.9);
    state.counters["small_first_median_ms"] = median(small.first);
    state.counters["ratio"] = median(small.all) > 0 ? median(big.all) / median(small.all) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A write to an application that has gone must fail, not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    Display display;
    Library big(kBigLibrary);
    Library small(kSmallLibrary);
    g_display = &display;
    g_big = &big;
    g_small = &small;

    benchmark::RegisterBenchmark("BookPage/Open/100000_vs_10", BM_OpenBookPage)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
