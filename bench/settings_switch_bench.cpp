// A library switch from the settings screen of the real application binary
// under Xvfb, driven through its diagnostics probe (VELTRANE_PROBE): the
// application starts on an empty local library, opens the settings screen
// and taps the row of a recovered library, and the time runs from the tap
// until the new view's shelf has painted its first page. The recovered
// library holds 100,000 copies in one case and none in the other; the two
// cases alternate, side by side in one run (target: the big library within
// 1.2 times the empty one).
//
// Every switch starts its own application over the home as prepared (the
// three library files, the settings with the welcome guide seen, no
// caches), so no switch profits from what an earlier one left behind.
//
// The 100,000 copies are all on the Library shelf (no wishlist, loaned,
// departed or removed copies); their content otherwise follows the
// realistic generator.
//
// Xvfb: $VELTRANE_XVFB_DISPLAY when set, else a server of our own on a free
// display. With VELTRANE_BENCH_VERBOSE set, every switch lists the probe's
// marks from the tap on.

#include "support/async.h"
#include "support/bench_library.h"
#include "support/probed_app.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace veltrane;
using namespace veltrane::bench;

namespace {

constexpr int kCopies = 100'000;
// The recovered library of the big case and the one of the empty case.
const QString kFullId = QStringLiteral("recovered-v1");
const QString kEmptyId = QStringLiteral("5e").repeated(32);

// ---- the home with its three libraries --------------------------------------

QCoro::Task<void> prepareDocuments(QString documents)
{
    const QDir libraries(QDir(documents).filePath(QStringLiteral("libraries")));
    for (const auto &[id, copies] : std::vector<std::pair<QString, int>>{
             {QStringLiteral("local-v1"), 0}, {kFullId, kCopies}, {kEmptyId, 0}}) {
        QDir().mkpath(libraries.filePath(id));
        co_await writePlainLibrary(libraries.filePath(id + QStringLiteral("/library.sqlite")), copies);
        if (id != QStringLiteral("local-v1")) {
            QFile record(libraries.filePath(id + QStringLiteral("/recovery.json")));
            if (!record.open(QIODevice::WriteOnly) ||
                record.write(R"({"version":1,"kind":"restored-backup","completedAt":"2026-01-01T00:00:00Z"})") < 0)
                throw std::runtime_error("the recovery record could not be written");
        }
    }
    co_await markWelcomeSeen(documents);
}

Display *g_display = nullptr;
HomeCopies *g_homes = nullptr;
int g_runs = 0;

// One launch on the empty local library, the settings screen opened, the row
// of library `id` tapped; the time from the tap to the new shelf's first
// painted page, in ms.
double switchTo(const QString &id, int copies)
{
    const HomeCopies::Home home = g_homes->fresh();
    ProbedApp app(VELTRANE_APP_BINARY, home.path, g_display->name(), g_homes->scratch(QStringLiteral("probe-%1.txt").arg(++g_runs)));
    const Mark first = app.waitFor(isPainted);
    if (first.total() != 0 || first.state() != "empty")
        throw std::runtime_error("the local library should start empty: " + first.line);
    // The saved view is read after the first frame: let the shelf settle.
    while (app.poll(isPainted, std::chrono::milliseconds(500))) {
    }
    app.send("settings");
    const Mark shown = app.waitEvent("settings-shown");
    if (shown.fields.size() < 3 || shown.fields[2] != "3")
        throw std::runtime_error("the settings screen should list three libraries: " + shown.line);
    app.send("library " + id.toStdString());
    const Mark tapped = app.waitFor([](const Mark &m) { return m.event == "shelf-command" && m.line.find(" library ") != std::string::npos; });
    const Mark painted = app.waitFor(isPainted);
    const std::string expected = copies ? "rows" : "empty";
    if (painted.total() != copies || painted.state() != expected || painted.page() != 1)
        throw std::runtime_error("the new shelf's first page: " + painted.line);
    if (qEnvironmentVariableIsSet("VELTRANE_BENCH_VERBOSE"))
        for (const Mark &m : app.marksSince(tapped.monoUs))
            std::fprintf(stderr, "  +%.1f ms %s\n", double(m.monoUs - tapped.monoUs) / 1000.0, m.line.c_str());
    app.stop();
    return double(painted.monoUs - tapped.monoUs) / 1000.0;
}

// Each iteration switches once to each library, the order alternating.
void BM_SwitchFromSettings(benchmark::State &state)
{
    std::vector<double> full, empty;
    try {
        g_homes->prepare();
        bool fullFirst = false;
        for (auto _ : state) {
            fullFirst = !fullFirst;
            for (bool big : fullFirst ? std::vector{true, false} : std::vector{false, true}) {
                const double ms = big ? switchTo(kFullId, kCopies) : switchTo(kEmptyId, 0);
                (big ? full : empty).push_back(ms);
                if (big)
                    state.SetIterationTime(ms / 1000.0);
            }
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["full_median_ms"] = median(full);
    state.counters["full_max_ms"] = quantile(full, 1.0);
    state.counters["empty_median_ms"] = median(empty);
    state.counters["empty_max_ms"] = quantile(empty, 1.0);
    state.counters["ratio"] = median(empty) > 0 ? median(full) / median(empty) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A write to an application that has gone must fail, not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    Display display;
    HomeCopies homes([](const QString &documents) {
        std::fprintf(stderr, "preparing the libraries (%d copies) in %s\n", kCopies, qPrintable(documents));
        test::runTask(prepareDocuments(documents), std::chrono::minutes(10));
    });
    g_display = &display;
    g_homes = &homes;

    benchmark::RegisterBenchmark("SettingsSwitch/ToRecovered/100000_vs_empty", BM_SwitchFromSettings)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
