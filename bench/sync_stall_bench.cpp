// How late a 10 ms timer on the interface thread fires while the sync
// controller runs a pass that pulls 5,000 server changes (pages of 100) into
// a 20,000-copy account library, beside the same timer over an idle event
// loop for as long, in the same run. The fake server runs on a thread of its
// own, as a real one is elsewhere: only the application's side is measured.
// Target: no tick of the timer more than 50 ms late during the pass.
#include "data/api/api_client.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_controller.h"
#include "data/sync/sync_service.h"
#include "platform/secure_store.h"
#include "support/bench_main.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace veltrane;
using veltrane::test::FakeAccountServer;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 20'000;
constexpr int kPulled = 5'000;

// The lateness of each tick of a 10 ms timer while it runs.
class TickWatch {
public:
    TickWatch()
    {
        // Qt's default coarse timer may drift by about 5% of its interval, half a millisecond
        // here, which would be recorded as lateness.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            // Lateness is the gap since the previous tick less the interval, not the distance from
            // a fixed schedule. Ticks at 10, 20 and 75 ms give 0 and 45. The first tick only sets
            // the base, and a tick that catches up after a late one can give a negative value.
            if (m_last >= 0)
                m_lateness.push_back(double(now - m_last) / 1e6 - 10.0);
            m_last = now;
        });
    }
    void start()
    {
        m_lateness.clear();
        // Forgets the last tick of the run before, so the pause between two runs is not taken for
        // a late tick.
        m_last = -1;
        m_clock.start();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    double worst() const { return m_lateness.empty() ? 0 : *std::max_element(m_lateness.begin(), m_lateness.end()); }
    double percentile(double p) const
    {
        if (m_lateness.empty())
            return 0;
        std::vector<double> sorted = m_lateness;
        std::sort(sorted.begin(), sorted.end());
        // The index is p times the count, cut to a whole number and held to the last element: 250
        // samples at 0.99 give 247.5, so index 247, while p = 1 would give 250 and is held to 249.
        return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
    }
    // Counts the gaps recorded, one fewer than the timeouts seen since start().
    size_t ticks() const { return m_lateness.size(); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    std::vector<double> m_lateness;
};

// The server lives on serverThread, and everything else is driven from the thread that builds this
// object. The controller is declared last, so it is destroyed before the service, settings and
// database it reaches through its inputs.
struct Setup {
    QThread serverThread;
    QObject *serverHome = nullptr;
    FakeAccountServer *server = nullptr;
    test::TempDir dir;
    std::shared_ptr<AppDatabase> db;
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(std::make_shared<InMemorySecureStore>());
    std::shared_ptr<SyncService> service;
    std::optional<AuthSession> session;
    std::optional<LibraryScope> scope;
    std::unique_ptr<SyncController> controller;
    // Set by pass() and read by the idle benchmark for the length of its loop; the constructor's
    // own pass gives it a first value.
    double lastPassMs = 0;

    Setup()
    {
        db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        const std::vector<QString> uuids = runTask(toTask(db->run([](Connection &c) {
            test::LibraryProfile profile;
            profile.copies = kCopies;
            profile.removedPercent = 0;
            test::generateLibrary(c, profile);
            return c.queryList("SELECT uuid FROM books WHERE list = 0 ORDER BY id",
                               [](Statement &s) { return s.text(0); });
        })));

        // The server is made, filled and served on its own thread.
        serverThread.start();
        // An object without a parent, since only such a one can move to another thread. Calls
        // invoked on it run on serverThread.
        serverHome = new QObject;
        serverHome->moveToThread(&serverThread);
        // Blocking until the lambda ends keeps the reference to uuids valid and makes sure server
        // is set before its origin is read below. The call has to come from another thread than
        // serverThread, or it would wait for itself.
        QMetaObject::invokeMethod(serverHome, [this, &uuids] {
            server = new FakeAccountServer;
            server->setCounterBase(1'000'000'000);
            // The 5,000 changes then take 50 pages.
            server->setPageSize(100);
            // Takes every third copy, from index 0 to 4,999 * 3 = 14,997, which stays inside the
            // 20,000 generated. Each change goes to a different index, so no copy is edited twice.
            for (int i = 0; i < kPulled; ++i)
                server->editFromAnotherDevice(uuids[size_t(i) * 3],
                                              {{"title", "Changed elsewhere " + std::to_string(i)},
                                               {"authors", "Some Author, Another Author"},
                                               {"status", i % 3},
                                               {"rating", 4.5},
                                               {"notes", "edited on the phone"},
                                               {"tags", {"favourite", "signed"}},
                                               {"shelfName", "Hall"}});
        }, Qt::BlockingQueuedConnection);

        const QString apiBase = LibraryScope::normalizeApiBase(server->origin());
        runTask(settings->saveSession(apiBase, FakeAccountServer::fixtureEmail(), FakeAccountServer::fixtureToken(),
                                      FakeAccountServer::fixtureUserId()));
        // Read back once and kept, so the controller's session input can answer at once from the
        // member.
        session = runTask(settings->session());
        scope = LibraryScope::account(apiBase, FakeAccountServer::fixtureUserId());
        auto api = std::make_shared<ApiClient>(server->origin(), server->newClient(), ApiClient::UnauthorizedHook{});
        service = std::make_shared<SyncService>(api, db, settings, *scope, [] { return true; });

        // The lambdas capture this and read the members when called, so the Setup has to stay at
        // one address for as long as the controller lives.
        SyncController::Inputs inputs;
        inputs.activeScope = [this] { return scope; };
        inputs.session = [this] { return session; };
        inputs.syncService = [this] { return service; };
        inputs.settings = [this] { return settings; };
        inputs.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
        controller = std::make_unique<SyncController>(std::move(inputs));
        pass(); // the connection, and the library in step
    }

    ~Setup()
    {
        // The server is deleted on the thread that made it, which needs that thread's event loop
        // still running, so this comes before quit().
        QMetaObject::invokeMethod(serverHome, [this] { delete server; }, Qt::BlockingQueuedConnection);
        serverHome->deleteLater();
        serverThread.quit();
        // A QThread must have finished before it is destroyed, and serverThread is a member that
        // goes right after this body.
        serverThread.wait();
    }

    // With the cursors at 0 the next pass pulls the same 5,000 changes again. The books keep what
    // earlier passes wrote, so only the first pass changes their values.
    void resetCursors()
    {
        runTask(toTask(db->run([](Connection &c) {
            for (const char *key : {"bookCursor", "movementCursor", "notificationCursor"})
                BookSyncStore::setCursor(c, QString::fromLatin1(key), 0);
        })));
    }

    // One pass through the controller, as "Sync now" starts it.
    qint64 pass()
    {
        QElapsedTimer clock;
        clock.start();
        // The watched timer lives on this thread, so it can tick only while this wait lets the
        // event loop run.
        runTask(controller->run(), std::chrono::minutes(5));
        lastPassMs = double(clock.nsecsElapsed()) / 1e6;
        const auto &state = controller->state();
        // A failed or unfinished pass gives -1, which can never equal kPulled, so the caller's
        // check catches it.
        if (state.state() != AsyncState::value || !state.value())
            return -1;
        return state.value()->received;
    }
};

std::unique_ptr<Setup> g_setup;

void report(benchmark::State &state, double worst, double p99, size_t ticks)
{
    state.counters["worst_late_ms"] = worst;
    state.counters["p99_late_ms"] = p99;
    state.counters["ticks"] = double(ticks);
}

void BM_TimerDuringPullOf5000(benchmark::State &state)
{
    Setup &s = veltrane::bench::keptAcrossRuns(g_setup);
    TickWatch watch;
    double worst = 0;
    double p99 = 0;
    size_t ticks = 0;
    for (auto _ : state) {
        // The reset is kept out of the measured time, and the watch starts after it, so its
        // database work does not count as lateness either.
        state.PauseTiming();
        s.resetCursors();
        state.ResumeTiming();
        watch.start();
        const qint64 received = s.pass();
        watch.stop();
        if (received != kPulled) {
            // A shorter pull would load the thread less and flatter the figures. SkipWithError
            // does not leave the loop by itself, hence the break.
            state.SkipWithError("the pass did not pull every change");
            break;
        }
        worst = std::max(worst, watch.worst());
        // The highest of the passes' own 99th percentiles, not one taken over all their ticks
        // together; start() clears the samples, so they are folded in here.
        p99 = std::max(p99, watch.percentile(0.99));
        ticks += watch.ticks();
    }
    report(state, worst, p99, ticks);
}

void BM_TimerWhileIdle(benchmark::State &state)
{
    Setup &s = veltrane::bench::keptAcrossRuns(g_setup);
    TickWatch watch;
    double worst = 0;
    double p99 = 0;
    size_t ticks = 0;
    for (auto _ : state) {
        watch.start();
        QEventLoop loop;
        // Idles as long as the last pass took, but at least 100 ms: 2345.6 becomes 2345 ms, and 40
        // becomes 100, enough for several ticks.
        QTimer::singleShot(std::chrono::milliseconds(qint64(std::max(100.0, s.lastPassMs))), &loop, &QEventLoop::quit);
        loop.exec();
        watch.stop();
        worst = std::max(worst, watch.worst());
        p99 = std::max(p99, watch.percentile(0.99));
        ticks += watch.ticks();
    }
    report(state, worst, p99, ticks);
}

// Registered first, so that in a full run the idle loop takes its length from the last measured
// pass. Real time is used because much of a pass is spent waiting on other threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_TimerDuringPullOf5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TimerWhileIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
