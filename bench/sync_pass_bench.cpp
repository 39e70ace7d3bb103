// The sync pass on a 100,000-copy account library against the stateful fake
// server, beside the same requests made by a bare client with only
// BookSyncStore::applyResponse of their replies, in the same run:
// - a pull of 5,000 server changes in pages of 100;
// - a push of 1,000 patch rows of 1,000 copies (ten batches of 100) and the
//   pull that follows;
// - a pass with nothing to do.
// - the 5,000-change pull beside the same pull with the insights feed
//   listened to (the insights screen shown) and paused (hidden).
// Targets: each pass within 1.25 times its bare counterpart (medians); the
// pass with nothing to do under 150 ms (median); the pull with the insights
// feed within 1.3 times the pull without it shown, 1.05 times hidden
// (medians, BM_PullPassBesideInsights).
// BM_PullPassTrackingOpen is the same pull with the shelf tracking screen's
// feed open on the copies away: it re-reads its page after every committed
// page of the pull, on the same serial database worker. Target: within 1.2
// times BM_PullPass (its "vsClosed" counter, means of the same run).
// BM_PullPassMemory samples the resident size while the 5,000-change pull
// runs, once per page the server answered: its counters give the size after
// the first page, after the last, and the growth in between (flat memory
// across pages: the growth stays small and does not scale with the pages).
#include "data/api/api_client.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/stats/insights_summary_service.h"
#include "data/feeds/native_feed_service.h"
#include "data/feeds/tracking_page.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_service.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "util/async.h"
#include "support/fake_account_server.h"
#include "support/library_generator.h"
#include "support/resident_size.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QElapsedTimer>
#include <QDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace veltrane;
using veltrane::test::FakeAccountServer;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;
constexpr int kPulled = 5'000;
constexpr int kPushed = 1'000;

struct Setup {
    FakeAccountServer server;
    test::TempDir dir;
    std::shared_ptr<AppDatabase> db;
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(std::make_shared<InMemorySecureStore>());
    std::shared_ptr<ApiClient> api;
    std::unique_ptr<SyncService> service;
    std::vector<QString> pulled; // copies the server changed
    std::vector<QString> pushed; // copies edited here, among the pulled ones
    int round = 0;

    Setup()
    {
        db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        const std::vector<QString> uuids = runTask(toTask(db->run([](Connection &c) {
            test::LibraryProfile profile;
            profile.copies = kCopies;
            profile.removedPercent = 0;
            test::generateLibrary(c, profile);
            // The generated cover references name files that do not exist: every
            // pass would try twenty of them and fail each as missing. Covers have
            // their own benchmark; here the library's covers are in step.
            c.execute("UPDATE books SET local_cover_path = NULL");
            return c.queryList("SELECT uuid FROM books WHERE list = 0 ORDER BY id",
                               [](Statement &s) { return s.text(0); });
        })));
        for (int i = 0; i < kPulled; ++i)
            pulled.push_back(uuids[size_t(i) * 7]);
        // Copies the server has too, so their edits are not refused.
        for (int i = 0; i < kPushed; ++i)
            pushed.push_back(pulled[size_t(i) * 5]);

        // Server revisions above any the generator wrote.
        server.setCounterBase(1'000'000'000);
        server.setPageSize(100);
        for (int i = 0; i < kPulled; ++i) {
            server.editFromAnotherDevice(pulled[size_t(i)],
                                         {{"title", "Changed elsewhere " + std::to_string(i)},
                                          {"authors", "Some Author, Another Author"},
                                          {"status", i % 3},
                                          {"rating", 4.5},
                                          {"notes", "edited on the phone"},
                                          {"tags", {"favourite", "signed"}},
                                          {"shelfName", "Hall"}});
        }

        const QString apiBase = LibraryScope::normalizeApiBase(server.origin());
        runTask(settings->saveSession(apiBase, FakeAccountServer::fixtureEmail(), FakeAccountServer::fixtureToken(),
                                      FakeAccountServer::fixtureUserId()));
        api = std::make_shared<ApiClient>(server.origin(), server.newClient(), ApiClient::UnauthorizedHook{});
        service = std::make_unique<SyncService>(api, db, settings,
                                                LibraryScope::account(apiBase, FakeAccountServer::fixtureUserId()),
                                                [] { return true; });
        runTask(service->sync()); // the connection, and the library in step
    }

    static Setup &instance()
    {
        static auto *setup = [] {
            auto *made = new Setup; // lives past main, like the fake's sockets
            // Its folder (a 200 MB library) goes with the process all the same.
            static const QString folder = made->dir.path();
            std::atexit([] { QDir(folder).removeRecursively(); });
            return made;
        }();
        return *setup;
    }

    void resetCursors()
    {
        runTask(toTask(db->run([](Connection &c) {
            for (const char *key : {"bookCursor", "movementCursor", "notificationCursor"})
                BookSyncStore::setCursor(c, QString::fromLatin1(key), 0);
        })));
    }

    // One edit of each pushed copy, each its own outbox row.
    void editPushed()
    {
        const int n = ++round;
        runTask(toTask(db->transaction([](Connection &c, const std::vector<QString> &copies, int n) {
            for (const QString &uuid : copies)
                BookSyncStore::enqueue(c, uuid, {{"notes", "edit " + std::to_string(n)}, {"rating", double(n % 5)}});
        }, pushed, n)));
    }

    QCoro::Task<Json> post(const char *path, Json body) { return api->post(QString::fromLatin1(path), std::move(body)); }

    void apply(const Json &reply)
    {
        runTask(toTask(db->transaction([](Connection &c, const Json &r) { BookSyncStore::applyResponse(c, r); }, reply)));
    }

    // The bare pull: sync pages while there are more, then one movement and
    // one notification page.
    void barePull(QList<Json> changes = {})
    {
        qint64 cursor = runTask(toTask(db->run([](Connection &c) { return BookSyncStore::cursor(c); })));
        for (;;) {
            Json body = {{"protocolVersion", 3}, {"token", toStd(FakeAccountServer::fixtureToken())},
                         {"cursor", cursor}, {"changes", Json::array()}};
            for (Json &change : changes)
                body["changes"].push_back(std::move(change));
            changes.clear();
            const Json reply = runTask(post("/api/sync.php", std::move(body)));
            apply(reply);
            if (!(reply.contains("hasMore") && reply["hasMore"] == true))
                break;
            cursor = reply["nextCursor"].get<qint64>();
        }
        for (const char *path : {"/api/movements.php", "/api/notifications.php"}) {
            Json reply = runTask(post(path, {{"token", toStd(FakeAccountServer::fixtureToken())}, {"cursor", 0}}));
            benchmark::DoNotOptimize(reply);
        }
    }
};

// Requests of each kind per iteration, so both sides can be seen to send
// the same ones.
void countRequests(benchmark::State &state, Setup &s, const int before[3])
{
    const char *paths[3] = {"/api/sync.php", "/api/movements.php", "/api/notifications.php"};
    const char *names[3] = {"sync_requests", "movement_requests", "notification_requests"};
    for (int i = 0; i < 3; ++i)
        state.counters[names[i]] = benchmark::Counter(double(s.server.count(paths[i]) - before[i]),
                                                      benchmark::Counter::kAvgIterations);
}

void requestsSoFar(Setup &s, int out[3])
{
    out[0] = s.server.count("/api/sync.php");
    out[1] = s.server.count("/api/movements.php");
    out[2] = s.server.count("/api/notifications.php");
}

// Wall time of the pulls with the tracking screen closed, for the ratio of
// the pull with it open.
double g_closedPullNs = 0;
double g_closedPulls = 0;

void BM_PullPass(benchmark::State &state)
{
    Setup &s = Setup::instance();
    int before[3];
    requestsSoFar(s, before);
    for (auto _ : state) {
        state.PauseTiming();
        s.resetCursors();
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        const SyncResult result = runTask(s.service->sync());
        g_closedPullNs += double(clock.nsecsElapsed());
        g_closedPulls += 1;
        if (result.received != kPulled) {
            state.SkipWithError("the pass did not pull every change");
            break;
        }
    }
    countRequests(state, s, before);
}

void BM_PullPassTrackingOpen(benchmark::State &state)
{
    Setup &s = Setup::instance();
    NativeFeedService feeds(s.db);
    // The screen opens on page 0 of the copies away; its subscription ends
    // with this context.
    QObject screen;
    int pagesRead = 0;
    feeds.watchTracking(TrackingKey{}).listen(&screen, [&](const TrackingPage &) { ++pagesRead; },
                                              [&](std::exception_ptr) { state.SkipWithError("the feed failed"); });
    while (pagesRead == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    double openNs = 0;
    int pagesDuringPulls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.resetCursors();
        const int pagesBefore = pagesRead;
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        const SyncResult result = runTask(s.service->sync());
        openNs += double(clock.nsecsElapsed());
        pagesDuringPulls += pagesRead - pagesBefore;
        if (result.received != kPulled) {
            state.SkipWithError("the pass did not pull every change");
            break;
        }
    }
    state.counters["feed_reads"] = benchmark::Counter(double(pagesDuringPulls), benchmark::Counter::kAvgIterations);
    if (g_closedPulls > 0 && state.iterations() > 0)
        state.counters["vsClosed"] = openNs / double(state.iterations()) / (g_closedPullNs / g_closedPulls);
}

void BM_PullPassMemory(benchmark::State &state)
{
    Setup &s = Setup::instance();
    constexpr double kMb = 1024.0 * 1024.0;
    for (auto _ : state) {
        state.PauseTiming();
        s.resetCursors();
        const int before = s.server.count("/api/sync.php");
        // The largest size seen while each page was in flight or applied,
        // by the number of pages the server had answered.
        std::vector<double> perPage(size_t(kPulled / 100 + 2), 0.0);
        QTimer sampler;
        sampler.setInterval(1);
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const size_t page = std::min(perPage.size() - 1, size_t(s.server.count("/api/sync.php") - before));
            perPage[page] = std::max(perPage[page], bench::residentBytes());
        });
        sampler.start();
        state.ResumeTiming();
        const SyncResult result = runTask(s.service->sync());
        state.PauseTiming();
        sampler.stop();
        if (result.received != kPulled) {
            state.SkipWithError("the pass did not pull every change");
            break;
        }
        // Pages with no sample (answered between two ticks) take the last one seen.
        for (size_t i = 1; i < perPage.size(); ++i)
            if (perPage[i] == 0)
                perPage[i] = perPage[i - 1];
        const double first = perPage[1];
        const double last = perPage[size_t(kPulled / 100)];
        double peak = 0;
        for (size_t i = 1; i <= size_t(kPulled / 100); ++i)
            peak = std::max(peak, perPage[i]);
        state.counters["rss_page1_MB"] = first / kMb;
        state.counters["rss_page25_MB"] = perPage[25] / kMb;
        state.counters["rss_page50_MB"] = last / kMb;
        state.counters["growth_page1_to_50_MB"] = (last - first) / kMb;
        state.counters["peak_over_page1_MB"] = (peak - first) / kMb;
        state.ResumeTiming();
    }
}

void BM_PullBare(benchmark::State &state)
{
    Setup &s = Setup::instance();
    int before[3];
    requestsSoFar(s, before);
    for (auto _ : state) {
        state.PauseTiming();
        s.resetCursors();
        state.ResumeTiming();
        s.barePull();
    }
    countRequests(state, s, before);
}

void BM_PushPass(benchmark::State &state)
{
    Setup &s = Setup::instance();
    int before[3];
    requestsSoFar(s, before);
    for (auto _ : state) {
        state.PauseTiming();
        s.editPushed();
        state.ResumeTiming();
        const SyncResult result = runTask(s.service->sync());
        if (result.sent != kPushed) {
            state.SkipWithError("the pass did not send every row");
            break;
        }
    }
    countRequests(state, s, before);
}

void BM_PushBare(benchmark::State &state)
{
    Setup &s = Setup::instance();
    int before[3];
    requestsSoFar(s, before);
    for (auto _ : state) {
        state.PauseTiming();
        s.editPushed();
        const std::vector<Json> rows = runTask(toTask(s.db->run([](Connection &c) {
            return c.queryList("SELECT uuid, mutation_id, base_revision, patch FROM sync_outbox ORDER BY sequence",
                               [](Statement &st) {
                                   return Json{{"uuid", st.utf8(0)}, {"mutationId", st.utf8(1)},
                                               {"baseRevision", st.int64(2)}, {"patch", Json::parse(st.utf8(3))}};
                               });
        })));
        state.ResumeTiming();
        for (size_t i = 0; i < rows.size(); i += 100) {
            const qint64 cursor = runTask(toTask(s.db->run([](Connection &c) { return BookSyncStore::cursor(c); })));
            Json body = {{"protocolVersion", 3}, {"token", toStd(FakeAccountServer::fixtureToken())},
                         {"cursor", cursor}, {"changes", Json::array()}};
            for (size_t j = i; j < std::min(rows.size(), i + 100); ++j)
                body["changes"].push_back(rows[j]);
            s.apply(runTask(s.post("/api/sync.php", std::move(body))));
        }
        s.barePull();
    }
    countRequests(state, s, before);
}

// Every page's commit announces books: a shown insights feed loads the
// summary (100,000 copies) on the serial database worker between the pull's
// jobs; a paused (hidden) one does nothing. Each iteration pulls three times,
// side by side: without a feed, with one listened to, with one paused.
// Counters: the median of each in ms, the ratios to the pull without a feed,
// the summaries that arrived during a shown pull ("shown_loads") and the time
// after it until the feed is idle ("shown_settle_ms": its quiet time and the
// last load).
void BM_PullPassBesideInsights(benchmark::State &state)
{
    Setup &s = Setup::instance();
    const InsightsSummaryService insights(s.db);
    std::vector<double> without, shown, hidden, settle;
    double shownLoads = 0;
    auto timedPull = [&s, &state] {
        const auto start = std::chrono::steady_clock::now();
        const SyncResult result = runTask(s.service->sync());
        if (result.received != kPulled)
            state.SkipWithError("the pass did not pull every change");
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        s.resetCursors();
        without.push_back(timedPull());
        for (const bool listened : {true, false}) {
            std::unique_ptr<InsightsSummaryWatch> watch = insights.watch();
            int loads = 0;
            watch->listen([&loads](const InsightsSummary &) { ++loads; }, [](std::exception_ptr) {});
            auto idle = [&watch] { return !watch->isBusy() && !watch->changePending(); };
            test::waitUntil([&] { return loads > 0 && idle(); }, std::chrono::seconds(60));
            if (!listened)
                watch->pause();
            s.resetCursors();
            test::waitUntil(idle, std::chrono::seconds(60));
            const int before = loads;
            (listened ? shown : hidden).push_back(timedPull());
            if (listened) {
                shownLoads += loads - before;
                const auto start = std::chrono::steady_clock::now();
                test::waitUntil(idle, std::chrono::seconds(60));
                settle.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["without_ms"] = median(without);
    state.counters["shown_ms"] = median(shown);
    state.counters["hidden_ms"] = median(hidden);
    state.counters["shown_ratio"] = median(shown) / median(without);
    state.counters["hidden_ratio"] = median(hidden) / median(without);
    state.counters["shown_loads"] = shownLoads / double(state.iterations());
    state.counters["shown_settle_ms"] = median(settle);
}

void BM_NothingToDoPass(benchmark::State &state)
{
    Setup &s = Setup::instance();
    for (auto _ : state) {
        const SyncResult result = runTask(s.service->sync());
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(BM_PullPass)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PullPassTrackingOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PullPassMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PullBare)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PullPassBesideInsights)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_PushPass)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushBare)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NothingToDoPass)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
