// Enter on the scan screen to the add sheet on screen, for an ISBN whose
// lookup outcome is cached: the real application view (offscreen), its
// lookups pointed at the loopback fake. Target: median under 100 ms.
// Side by side in the same run, order alternating: Enter with a code that
// is no ISBN to its status line on screen (no lookup, no sheet), so the
// ratio shows what the sheet itself costs over a frame of the screen.
#include "features/scan/book_add_sheet.h"
#include "features/scan/scan_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"
#include "support/probed_app.h"

#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "support/view_main.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

const QString kIsbn = QStringLiteral("9780441013593");

using bench::spinUntil;

struct ScanView : test::SignedOutAppWindow {
    FakeLookupServer lookup;
    int frames = 0;

    bool open()
    {
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return lookup.newClient(); };
            options.lookup = lookup.settings();
        };
        lookup.found(kIsbn, QStringLiteral("Dune"));
        if (!openAppWindow())
            return false;
        window->resize(1280, 900);
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { ++frames; });
        if (!waitUntil([&] { return homeShell() != nullptr; }, std::chrono::seconds(20)))
            return false;
        homeShell()->context()->push(QStringLiteral("/scan"));
        if (!waitUntil([&] { return scan() != nullptr; }))
            return false;
        // The outcome cached, and the sheet's component compiled once.
        return enter(kIsbn) && closeSheet();
    }
    HomeShellModel *homeShell() const
    {
        QQuickItem *shell = visibleItem(window, QStringLiteral("home-shell"));
        return shell ? shell->property("shell").value<HomeShellModel *>() : nullptr;
    }
    ScanScreenModel *scan() const
    {
        QQuickItem *page = visibleItem(window, QStringLiteral("scan-screen"));
        return page ? page->property("screen").value<ScanScreenModel *>() : nullptr;
    }
    QQuickItem *sheet() const { return visibleItem(window, QStringLiteral("add-sheet-body")); }

    // Enter with the code; true once the sheet is on screen (a frame drawn
    // after it appeared).
    bool enter(const QString &code)
    {
        scan()->setText(code);
        scan()->submit();
        if (!spinUntil([&] { return sheet() != nullptr; }))
            return false;
        const int seen = frames;
        return spinUntil([&] { return frames > seen; });
    }
    // Enter with a code that is no ISBN; true once its status is on screen.
    bool enterInvalid()
    {
        scan()->setText(QStringLiteral("036000291452"));
        scan()->submit();
        const int seen = frames;
        const bool shown = spinUntil([&] { return frames > seen; });
        scan()->setText(QString());
        return shown;
    }
    bool closeSheet()
    {
        QQuickItem *body = sheet();
        if (!body)
            return false;
        body->property("model").value<BookAddSheet *>()->cancel();
        return waitUntil([&] { return sheet() == nullptr && !scan()->busy(); }, std::chrono::seconds(10));
    }
};

std::unique_ptr<ScanView> g_view;

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_EnterToSheetShownForACachedOutcome(benchmark::State &state)
{
    if (!g_view) {
        g_view = std::make_unique<ScanView>();
        if (!g_view->open()) {
            state.SkipWithError("the scan screen did not open");
            return;
        }
    }
    ScanView &view = *g_view;
    const int requests = view.lookup.requests();
    std::vector<double> sheet;
    std::vector<double> invalid;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        for (int turn = 0; turn < 2; ++turn) {
            const bool sheetTurn = (turn == 0) == flip;
            const auto start = Clock::now();
            const bool shown = sheetTurn ? view.enter(kIsbn) : view.enterInvalid();
            const double ms = millisSince(start);
            if (!shown) {
                state.SkipWithError("nothing was shown");
                return;
            }
            state.PauseTiming();
            if (sheetTurn) {
                sheet.push_back(ms);
                if (!view.closeSheet()) {
                    state.SkipWithError("the sheet did not close");
                    return;
                }
            } else {
                invalid.push_back(ms);
            }
            state.ResumeTiming();
        }
    }
    if (view.lookup.requests() != requests)
        state.SkipWithError("a cached lookup made a request");
    const double sheetMs = bench::median(std::move(sheet));
    const double invalidMs = bench::median(std::move(invalid));
    state.counters["sheet_median_ms"] = sheetMs;
    state.counters["invalid_code_median_ms"] = invalidMs;
    state.counters["ratio"] = invalidMs > 0 ? sheetMs / invalidMs : 0;
}
BENCHMARK(BM_EnterToSheetShownForACachedOutcome)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

} // namespace

int main(int argc, char **argv)
{
    return bench::runViewBenchmarks(argc, argv, [] { g_view.reset(); });
}
