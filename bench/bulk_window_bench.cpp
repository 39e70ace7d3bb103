// "Mark as read" over 100 and 1,000 selected copies of a 100,000-copy
// library, in the real application window on an X server (Xvfb, the
// application's own QML, a page of cards painted), the process pinned to
// two cores: from the menu entry's press to the frame that shows the run's
// end (the selection bar gone, the page of the written copies painted).
//
// Each round runs the four conditions one after another on fresh copies,
// so that their ratios come from one run:
// - quiet_s: nothing else;
// - busy_s: a third process keeps one of the two cores busy;
// - refresh_s: right after another connection wrote a fifth of the library
//   outside the application, so the shelf's texts and facts are brought up
//   to date on the same connection while the run writes;
// - reader_s: an accessibility client reads the window all along: every
//   16 ms the whole accessible tree is walked from the window, name, role,
//   state and bounds of each node, on the interface thread, as the
//   desktop's bridge answers a screen reader's requests.
// Beside them, frames: the frames the window swapped during a run (median).
// Targets: quiet within 0.3 s for 100 copies and 2 s for 1,000; busy and
// refresh within 1.5x of quiet; reader within 1.3x of quiet.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "features/shelf/shelf_bulk_run.h"
#include "features/shelf/shelf_screen_model.h"
#include "providers/library_facet.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/frame_paint_probe.h"
#include "support/probed_app.h"
#include "util/async.h"

#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "support/view_main.h"

#include <QAccessible>
#include <QDir>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

constexpr int kCopies = 100'000;

// The first two cores the process may use.
std::vector<int> twoCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cores;
    for (int i = 0; i < CPU_SETSIZE && cores.size() < 2; ++i) {
        if (CPU_ISSET(i, &allowed))
            cores.push_back(i);
    }
    return cores;
}

void pinTo(const std::vector<int> &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores)
        CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// A process that spins on one core until it is stopped.
struct BusyCore {
    pid_t pid = -1;
    explicit BusyCore(int core)
    {
        pid = ::fork();
        if (pid == 0) {
            pinTo({core});
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
    }
    ~BusyCore()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Walks the window's accessible tree every 16 ms while it stands.
struct AccessibilityReader {
    QTimer timer;
    qint64 nodes = 0;
    explicit AccessibilityReader(QQuickWindow *window)
    {
        test::AccessibilityProbe::activate();
        QObject::connect(&timer, &QTimer::timeout, [this, window] {
            std::vector<QAccessibleInterface *> todo{QAccessible::queryAccessibleInterface(window)};
            while (!todo.empty()) {
                QAccessibleInterface *node = todo.back();
                todo.pop_back();
                if (!node || !node->isValid())
                    continue;
                ++nodes;
                (void)node->text(QAccessible::Name);
                (void)node->role();
                (void)node->state();
                (void)node->rect();
                for (int i = 0; i < node->childCount(); ++i)
                    todo.push_back(node->child(i));
            }
        });
        timer.start(16);
    }
};

struct BulkView : test::SignedOutAppWindow {
    QPointer<ShelfScreenModel> shelfModel;
    QString file;
    std::vector<qint64> unread;
    size_t next = 0;
    bench::FramePaintProbe paint;
    // The frames of each run, press to its painted end.
    std::vector<double> runFrames;

    void open()
    {
        const QString folder = QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/local-v1"));
        QDir().mkpath(folder);
        file = QDir(folder).filePath(QStringLiteral("library.sqlite"));
        runTask(bench::writePlainLibrary(file, kCopies), std::chrono::minutes(5));
        {
            AppDatabase db(file);
            unread = runTask(toTask(db.run([](Connection &c) {
                // Covers at a loopback port where nothing listens: the cards
                // paint their placeholders, as they do offline.
                c.execute("UPDATE books SET cover_url = 'https://127.0.0.1:1/covers/' || id || '-L.jpg' "
                          "WHERE cover_url IS NOT NULL");
                c.execute("UPDATE books SET status = 0, reading_finished_at = NULL");
                auto ids = c.queryList("SELECT id FROM books WHERE deleted = 0 AND list = 0 ORDER BY id DESC",
                                       [](Statement &s) { return s.int64(0); });
                return std::vector<qint64>(ids.begin(), ids.end());
            })), std::chrono::minutes(5));
            runTask(toTask(db.close()));
        }
        if (!openAppWindow())
            throw std::runtime_error("the application view did not start");
        window->resize(1280, 900);
        window->show();
        paint.attach(window);
        if (!fixture.openOn(QStringLiteral("local-v1")) || !waitUntil([&] { return homeShell() != nullptr; }))
            throw std::runtime_error("the library did not open");
        if (!waitUntil([&] { return shelf() && shelf()->pageState() == ShelfScreenModel::Rows; },
                       std::chrono::seconds(60)))
            throw std::runtime_error("the shelf did not show its copies");
        shelfModel = shelf();
        settle();
    }

    ShelfScreenModel *shelf() const { return screenOf<ShelfScreenModel>(QStringLiteral("shelf-page-library")); }

    // The library's queued work done and the window quiet.
    void settle()
    {
        test::settleWindow(window, std::chrono::milliseconds(500));
        runTask(toTask(registry->facet<LibraryFacet>().database()->run([](Connection &) { return 0; })),
                std::chrono::minutes(5));
        test::settleWindow(window, std::chrono::milliseconds(300));
    }

    // Another connection rewrites a fifth of the library's titles.
    void writeOutside()
    {
        AppDatabase other(file);
        runTask(toTask(other.run([](Connection &c) {
            c.execute("UPDATE books SET title = title || ' ' WHERE id % 5 = 0");
        })), std::chrono::minutes(5));
        runTask(toTask(other.close()));
    }

    // Selects `count` copies not yet read, newest first (the first of them
    // on the page shown).
    void select(int count)
    {
        ShelfBulkRun *bulk = shelfModel->bulk();
        if (!bulk->selecting())
            bulk->toggleSelectionMode();
        if (next + size_t(count) > unread.size())
            throw std::runtime_error("no unread copies left");
        for (int i = 0; i < count; ++i)
            bulk->toggleSelected(unread[next++]);
        test::settleWindow(window, std::chrono::milliseconds(200));
    }

    // The run of "Mark as read" over the selection: seconds from the press
    // to the frame that shows its end.
    double markRead()
    {
        ShelfBulkRun *bulk = shelfModel->bulk();
        const auto ended = [bulk] { return !bulk->preparing() && !bulk->running() && !bulk->selecting(); };
        const std::int64_t start = bench::monotonicUs();
        const int framesBefore = paint.frames();
        bulk->runBulk(QStringLiteral("read"));
        if (!bench::spinUntil(ended, std::chrono::minutes(5)))
            throw std::runtime_error("the run did not end");
        paint.reset();
        paint.arm();
        window->update();
        if (!bench::spinUntil([&] { return paint.painted(); }))
            throw std::runtime_error("the end was not painted");
        runFrames.push_back(paint.frames() - framesBefore);
        return double(paint.paintedUs() - start) / 1e6;
    }
};

std::unique_ptr<BulkView> g_view;

BulkView &view()
{
    if (!g_view) {
        g_view = std::make_unique<BulkView>();
        g_view->open();
    }
    return *g_view;
}

void BM_MarkReadInTheWindow(benchmark::State &state)
{
    const int count = int(state.range(0));
    std::vector<double> quiet, busy, refresh, reader;
    try {
        BulkView &v = view();
        const std::vector<int> cores = twoCores();
        for (auto _ : state) {
            state.PauseTiming();
            v.select(count);
            quiet.push_back(v.markRead());
            v.settle();

            v.select(count);
            {
                BusyCore spinner(cores.back());
                busy.push_back(v.markRead());
            }
            v.settle();

            v.select(count);
            v.writeOutside();
            refresh.push_back(v.markRead());
            v.settle();

            v.select(count);
            {
                AccessibilityReader listening(v.window);
                reader.push_back(v.markRead());
            }
            v.settle();
            state.ResumeTiming();
        }
    } catch (const std::exception &error) {
        state.SkipWithError(error.what());
        return;
    }
    const double q = bench::median(quiet);
    state.counters["quiet_s"] = q;
    state.counters["busy_s"] = bench::median(busy);
    state.counters["refresh_s"] = bench::median(refresh);
    state.counters["reader_s"] = bench::median(reader);
    state.counters["busy_ratio"] = bench::median(busy) / q;
    state.counters["refresh_ratio"] = bench::median(refresh) / q;
    state.counters["reader_ratio"] = bench::median(reader) / q;
    state.counters["frames"] = bench::median(view().runFrames);
    view().runFrames.clear();
}
BENCHMARK(BM_MarkReadInTheWindow)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Two cores, as the slowest machines the application meets; the window
    // on an X server of its own unless one is given.
    pinTo(twoCores());
    static bench::Display display;
    qputenv("DISPLAY", QByteArray::fromStdString(display.name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    return bench::runViewBenchmarks(argc, argv, [] { g_view.reset(); }, bench::CoverWarnings::dropped);
}
