// The series screen in the real application view (offscreen), over the
// library of series_bench: 100,000 copies, 20,000 of them in 5,000 series,
// and a fresh back-fill record for every other copy with an ISBN (as after
// a back-fill a day ago). Lookups point at the loopback fake.
// - BM_SeriesRouteFirstFrame: from the push of "/series" on a view just
//   started (the screen's first visit) to the swap of the first frame that
//   carries its cards (target under 500 ms). Counters split it: the model's
//   cards published (model_cards_ms), then the view's delegates and the
//   frame that carries them (view_after_model_ms).
// - BM_BackFillOverFreshRecords: the refresh action run to its "up to date"
//   message, with a 5 ms timer on the interface thread and the window's
//   frames watched (target: no request sent, no frame over 50 ms). Side by
//   side, alternating: the same timer for as long with the screen idle, so
//   the ratio shows what the back-fill adds over this machine's noise.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/isbn.h"
#include "providers/library_facet.h"
#include "util/async.h"
#include "features/series/series_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"
#include "support/library_generator.h"
#include "support/probed_app.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"
#include "support/tick_watch.h"

#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "support/view_main.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::runTask;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopies = 100'000;
constexpr int kSeries = 5'000;
constexpr int kSeriesCopies = 20'000;

// The series shape of series_bench: every fifth copy joins one of 5,000
// series, four volumes each; one series in fifty has a year for its last.
void shapeSeries(Connection &c)
{
    c.execute("UPDATE books SET series = NULL, series_index = NULL");

    c.execute("UPDATE books SET series = 'Series ' || ((id / 5) % ?1), "
              "series_index = CASE WHEN (id / 5) % 50 = 0 AND (id / 5) / ?1 = 3 THEN 1984 "
              "ELSE (id / 5) / ?1 + 1 END WHERE id % 5 = 0 AND id <= ?2",
              qint64(kSeries), qint64(kSeriesCopies * 5));
    // Covers from a loopback port where nothing listens: the tiles still ask
    // for them over the network, and nothing leaves the machine.
    c.execute("UPDATE books SET cover_url = 'https://127.0.0.1:1/covers/' || id || '-L.jpg' "
              "WHERE cover_url IS NOT NULL");
}

// A "found" record, good for a week, for every copy the back-fill would
// otherwise ask about; returns how many ISBNs got one.
int freshRecords(Connection &c)
{
    QList<QString> isbns;
    {
        Statement s = c.query("SELECT isbn FROM books WHERE deleted = 0 AND (series IS NULL OR series = '')");
        while (s.step())
            if (const std::optional<QString> isbn = canonicalIsbn13(s.optionalText(0)))
                isbns.append(*isbn);
    }
    const qint64 expiresAt = QDateTime::currentMSecsSinceEpoch() + 7LL * 24 * 3600 * 1000;
    const QString value = QStringLiteral("{\"status\":\"found\",\"expiresAt\":%1}").arg(expiresAt);
    for (const QString &isbn : isbns)
        c.execute("INSERT OR REPLACE INTO scope_sync_state(key,value) VALUES(?,?)",
                  QStringLiteral("metadata:") + isbn + QStringLiteral(":v1"), value);
    return int(isbns.size());
}

// The library on a documents folder and settings of its own, written once
// through a registry that is then dropped; every view below starts on it.
struct SeriesLibrary {
    test::TempDir docs;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    int freshIsbns = 0;

    SeriesLibrary()
    {
        test::RegistryFixture writer;
        writer.secure = secure;
        writer.wholeRun = false;
        writer.make([path = docs.path()] { return path; });
        if (!writer.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open");
        freshIsbns = runTask(toTask(writer.registry->facet<LibraryFacet>().database()->transaction([](Connection &c) {
                                 test::LibraryProfile profile;
                                 profile.copies = kCopies;
                                 profile.removedPercent = 0;
                                 test::generateLibrary(c, profile);
                                 shapeSeries(c);
                                 return freshRecords(c);
                             })),
                             std::chrono::minutes(10));
    }
};

std::unique_ptr<SeriesLibrary> g_library;

SeriesLibrary &library()
{
    if (!g_library)
        g_library = std::make_unique<SeriesLibrary>();
    return *g_library;
}

using bench::spinUntil;

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The application view as a start opens it, on the series library, with
// the frames it swaps counted: each swap remembers the number of the
// synchronisation its frame was built in, so "a frame built after X" is
// told from one already on its way when X happened.
struct SeriesView : test::SignedOutAppWindow {
    FakeLookupServer lookup;
    std::atomic<int> syncs{0};
    std::atomic<int> swappedSync{0};
    // When each frame was swapped (written on the render thread).
    std::mutex swapLock;
    std::vector<qint64> swapNs;
    QElapsedTimer clock;

    bool open()
    {
        SeriesLibrary &lib = library();
        fixture.secure = lib.secure;
        fixture.configure = [this, path = lib.docs.path()](ProviderRegistry::Options &options) {
            options.documentsDirectory = [path] { return path; };
            options.httpClient = [this] { return lookup.newClient(); };
            options.lookup = lookup.settings();
        };
        if (!openAppWindow())
            return false;
        window->resize(1280, 900);
        clock.start();
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [this] { ++syncs; },
                         Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [this] {
                swappedSync = syncs.load();
                std::lock_guard locked(swapLock);
                swapNs.push_back(clock.nsecsElapsed());
            },
            Qt::DirectConnection);
        if (!waitUntil([&] { return homeShell() != nullptr; }, std::chrono::seconds(60)))
            return false;
        // The user goes to the series once the shelf stands: the start's own
        // jobs on the library are behind us.
        test::settleWindow(window, std::chrono::milliseconds(500));
        runTask(toTask(registry->facet<LibraryFacet>().database()->run([](Connection &) { return 0; })), std::chrono::minutes(1));
        return true;
    }

    SeriesScreenModel *series() const { return screenOf<SeriesScreenModel>(QStringLiteral("series-screen")); }

    // Every card made by the model.
    bool modelReady() const
    {
        const SeriesScreenModel *screen = series();
        return screen && screen->body() == QStringLiteral("cards") && screen->cardCount() == kSeries;
    }
    // ... and the first ones in the view.
    bool cardsShown() const { return modelReady() && visibleItem(window, QStringLiteral("series-tile-label")); }

    std::vector<qint64> takeSwaps()
    {
        std::lock_guard locked(swapLock);
        return std::exchange(swapNs, {});
    }

    // Spins until a frame built after this call has been swapped.
    bool nextFrameSwapped()
    {
        const int after = syncs.load();
        return spinUntil([&] { return swappedSync.load() > after; });
    }
};

void BM_SeriesRouteFirstFrame(benchmark::State &state)
{
    std::vector<double> cards;
    std::vector<double> frame;
    int requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto view = std::make_unique<SeriesView>();
        if (!view->open()) {
            state.SkipWithError("the application view did not start");
            return;
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        view->homeShell()->context()->push(QStringLiteral("/series"));
        if (!spinUntil([&] { return view->modelReady(); })) {
            state.SkipWithError("the cards did not arrive");
            return;
        }
        const double cardsMs = millisSince(start);
        // The list's delegates are made in the polish of the frame that
        // shows them; the frame built after they exist carries them.
        if (!spinUntil([&] { return view->cardsShown(); }) || !view->nextFrameSwapped()) {
            state.SkipWithError("no frame was swapped");
            return;
        }
        const double frameMs = millisSince(start);
        state.SetIterationTime(frameMs / 1e3);
        state.PauseTiming();
        cards.push_back(cardsMs);
        frame.push_back(frameMs - cardsMs);
        // The first frame starts the back-fill: let it end before the view goes.
        if (!waitUntil([&] { return view->series()->firstFrameDone() && !view->series()->enriching(); },
                       std::chrono::seconds(60))) {
            state.SkipWithError("the back-fill did not end");
            return;
        }
        requests += view->lookup.requests();
        view.reset();
        test::settleEvents();
        state.ResumeTiming();
    }
    state.counters["model_cards_ms"] = bench::median(cards);
    state.counters["view_after_model_ms"] = bench::median(frame);
    state.counters["lookup_requests"] = requests;
}
BENCHMARK(BM_SeriesRouteFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

std::unique_ptr<SeriesView> g_view;

void BM_BackFillOverFreshRecords(benchmark::State &state)
{
    if (!g_view) {
        g_view = std::make_unique<SeriesView>();
        if (!g_view->open()) {
            state.SkipWithError("the application view did not start");
            return;
        }
        g_view->homeShell()->context()->push(QStringLiteral("/series"));
        if (!waitUntil([&] { return g_view->cardsShown() && g_view->series()->firstFrameDone(); },
                       std::chrono::seconds(60)) ||
            !waitUntil([&] { return !g_view->series()->enriching(); }, std::chrono::seconds(60))) {
            state.SkipWithError("the series screen did not settle");
            return;
        }
        test::settleWindow(g_view->window);
    }
    SeriesView &view = *g_view;
    SeriesScreenModel *screen = view.series();
    const int requestsBefore = view.lookup.requests();
    bench::TickWatch watch(5);
    std::vector<double> runGap;
    std::vector<double> idleGap;
    std::vector<double> runMs;
    double worstFrame = 0;
    int frames = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        for (int turn = 0; turn < 2; ++turn) {
            const bool runTurn = (turn == 0) == flip;
            if (runTurn) {
                view.takeSwaps();
                const auto start = Clock::now();
                watch.start();
                bool started = false;
                const QMetaObject::Connection seen = QObject::connect(
                    screen, &SeriesScreenModel::enrichingChanged, screen, [&] { started |= screen->enriching(); });
                screen->refreshMetadata();
                const bool ended = spinUntil([&] { return started && !screen->enriching(); });
                QObject::disconnect(seen);
                watch.stop();
                const double ms = millisSince(start);
                if (!ended || screen->statusMessage() != QString::fromUtf8(SeriesScreenModel::kUpToDate)) {
                    state.SkipWithError("the back-fill did not end up to date");
                    return;
                }
                runGap.push_back(watch.longestGapMs());
                runMs.push_back(ms);
                // The progress bar animates while it runs: the longest
                // interval between two swapped frames is the slowest frame.
                const std::vector<qint64> swaps = view.takeSwaps();
                for (size_t i = 1; i < swaps.size(); ++i)
                    worstFrame = std::max(worstFrame, double(swaps[i] - swaps[i - 1]) / 1e6);
                frames += int(swaps.size());
            } else {
                const double ms = runMs.empty() ? 100.0 : runMs.back();
                watch.start();
                spinUntil([] { return false; }, std::chrono::milliseconds(qint64(std::max(100.0, ms))));
                watch.stop();
                idleGap.push_back(watch.longestGapMs());
            }
        }
        // Back to the idle screen: the progress bar gone.
        state.PauseTiming();
        test::settleWindow(view.window, std::chrono::milliseconds(200));
        state.ResumeTiming();
    }
    const double run = *std::max_element(runGap.begin(), runGap.end());
    const double idle = *std::max_element(idleGap.begin(), idleGap.end());
    state.counters["lookup_requests"] = view.lookup.requests() - requestsBefore;
    state.counters["run_median_ms"] = bench::median(runMs);
    state.counters["longest_gap_ms"] = run;
    state.counters["run_longest_gap_median_ms"] = bench::median(runGap);
    state.counters["idle_longest_gap_ms"] = idle;
    state.counters["ratio"] = idle > 0 ? run / idle : 0;
    state.counters["longest_frame_ms"] = worstFrame;
    state.counters["frames_per_run"] = double(frames) / double(std::max<size_t>(1, runMs.size()));
    state.counters["fresh_isbns"] = library().freshIsbns;
}
BENCHMARK(BM_BackFillOverFreshRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char **argv)
{
    return bench::runViewBenchmarks(argc, argv, [] {
        g_view.reset();
        g_library.reset();
    }, bench::CoverWarnings::dropped);
}
