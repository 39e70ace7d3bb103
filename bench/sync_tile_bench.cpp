// A pull of 5,000 server changes in pages of 100 on a 100,000-copy account
// library, through the registry's sync controller, against the stateful fake
// server: first with nothing following the library (BM_PullTileHidden), then
// with the sync status tile following it (BM_PullTileShown: its queue counts,
// cover issue count and protection record re-read as the pass writes).
// Target: the pull with the tile within 1.1 times the pull without it (the
// "vsHidden" counter of the second, the ratio of the two means).
// One registry serves both, in this order: the session generation is one per
// process, so a second signed-in registry would end the first one's session,
// and the entries the tile builds stay built once it is gone.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/library_scope.h"
#include "data/outbox/book_sync_store.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "features/sync/sync_status_tile_model.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "data/graph/stream_entry.h"
#include "providers/sync_facet.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/fake_account_server.h"
#include "support/fake_screen_context.h"
#include "support/library_generator.h"
#include "support/registry_fixture.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDebug>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace veltrane;
using veltrane::test::FakeAccountServer;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

constexpr int kCopies = 100'000;
constexpr int kPulled = 5'000;

// One registry signed in to the fake's fixture account, its account library
// open and holding the generated library.
struct AccountRegistry {
    test::RegistryFixture fixture;
    QString accountId;

    explicit AccountRegistry(FakeAccountServer &server)
    {
        runTask(SettingsStore(fixture.secure)
                    .saveSession(server.origin(), FakeAccountServer::fixtureEmail(), FakeAccountServer::fixtureToken(),
                                 FakeAccountServer::fixtureUserId()));
        fixture.configure = [&server](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = options.serverBase = server.origin();
        };
        fixture.make();
        accountId = LibraryScope::account(server.origin(), FakeAccountServer::fixtureUserId()).id();
        // The pass that opening the library schedules, over an empty library.
        if (!fixture.openOn(accountId) || !waitUntil([&] { return passed(); }, std::chrono::minutes(1)))
            throw std::runtime_error("the account library did not open and sync");
        runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->transaction([](Connection &c) {
                    test::LibraryProfile profile;
                    profile.copies = kCopies;
                    profile.removedPercent = 0;
                    test::generateLibrary(c, profile);
                    // The generated cover references name files that do not
                    // exist; covers have their own benchmark.
                    c.execute("UPDATE books SET local_cover_path = NULL");
                })),
                std::chrono::minutes(10));
    }

    SyncController &controller() const { return *fixture.registry->facet<SyncFacet>().syncController(); }
    bool idle() const { return !controller().state().isLoading() && !controller().retryRunning(); }
    bool passed() const
    {
        const SyncController::State &state = controller().state();
        return idle() && state.hasValue() && state.value().has_value();
    }

    std::vector<QString> pulledCopies() const
    {
        const std::vector<QString> uuids = runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->run([](Connection &c) {
            return c.queryList("SELECT uuid FROM books WHERE list = 0 ORDER BY id",
                               [](Statement &s) { return s.text(0); });
        })));
        std::vector<QString> out;
        for (int i = 0; i < kPulled; ++i)
            out.push_back(uuids.at(size_t(i) * 7));
        return out;
    }

    // Every change pulled again by the next pass.
    void resetCursors() const
    {
        runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->run([](Connection &c) {
            for (const char *key : {"bookCursor", "movementCursor", "notificationCursor"})
                BookSyncStore::setCursor(c, QString::fromLatin1(key), 0);
        })));
    }

    // One pass to its end; the number of changes it pulled.
    qint64 pull() const
    {
        runTask(controller().run(), std::chrono::minutes(5));
        const SyncController::State &state = controller().state();
        if (state.hasError())
            qWarning().noquote() << "The pass failed:" << errorText(state.error());
        return state.hasValue() && state.value() ? state.value()->received : -1;
    }
};

struct Setup {
    FakeAccountServer server;
    std::unique_ptr<AccountRegistry> library;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<SyncStatusTileModel> tile;
    double hiddenMeanNs = 0;

    Setup()
    {
        library = std::make_unique<AccountRegistry>(server);
        // Server revisions above any the generator wrote.
        const std::vector<QString> pulled = library->pulledCopies();
        server.setCounterBase(1'000'000'000);
        server.setPageSize(100);
        for (int i = 0; i < kPulled; ++i)
            server.editFromAnotherDevice(pulled[size_t(i)],
                                         {{"title", "Changed elsewhere " + std::to_string(i)},
                                          {"authors", "Some Author, Another Author"},
                                          {"status", i % 3},
                                          {"rating", 4.5},
                                          {"notes", "edited on the phone"},
                                          {"tags", {"favourite", "signed"}},
                                          {"shelfName", "Hall"}});
        // The first pull brings the library in step.
        if (const qint64 received = library->pull(); received != kPulled)
            throw std::runtime_error("the first pass pulled " + std::to_string(received) + " changes");
    }

    void showTile()
    {
        if (tile)
            return;
        context = std::make_unique<test::FakeScreenContext>(library->fixture.registry.get());
        tile = std::make_unique<SyncStatusTileModel>();
        tile->setContext(&context->context);
        if (!waitUntil([&] { return tile->title() == QStringLiteral("Up to date"); }, std::chrono::seconds(20)))
            qWarning().noquote() << "The tile reads" << tile->title() << "before the passes";
    }
};

std::unique_ptr<Setup> g_setup;

double timedPull(const AccountRegistry &registry, benchmark::State &state)
{
    registry.resetCursors();
    if (!waitUntil([&] { return registry.idle(); }, std::chrono::minutes(1)))
        state.SkipWithError("a pass was still running");
    QElapsedTimer clock;
    clock.start();
    const qint64 received = registry.pull();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (received != kPulled)
        state.SkipWithError("the pass did not pull every change");
    return seconds;
}

void BM_PullTileHidden(benchmark::State &state)
{
    Setup &s = bench::keptAcrossRuns(g_setup);
    if (s.tile) {
        state.SkipWithError("the tile was shown already");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double seconds = timedPull(*s.library, state);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    // The mean over every repetition so far.
    static double allSeconds = 0;
    static double allPasses = 0;
    allSeconds += total;
    allPasses += double(state.iterations());
    s.hiddenMeanNs = allSeconds / allPasses * 1e9;
}

void BM_PullTileShown(benchmark::State &state)
{
    Setup &s = bench::keptAcrossRuns(g_setup);
    s.showTile();
    int tileChanges = 0;
    int queueReads = 0;
    const QMetaObject::Connection counting =
        QObject::connect(s.tile.get(), &SyncStatusTileModel::changed, [&] { ++tileChanges; });
    const QMetaObject::Connection reads =
        QObject::connect(s.library->fixture.registry->facet<SyncFacet>().queueStateProvider(), &ProviderNode::changed,
                         [&] { ++queueReads; });
    double total = 0;
    for (auto _ : state) {
        const double seconds = timedPull(*s.library, state);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    QObject::disconnect(counting);
    QObject::disconnect(reads);
    if (s.hiddenMeanNs > 0)
        state.counters["vsHidden"] = total * 1e9 / double(state.iterations()) / s.hiddenMeanNs;
    // The tile did follow the passes (running, then up to date again).
    state.counters["tile_changes"] = benchmark::Counter(double(tileChanges), benchmark::Counter::kAvgIterations);
    // What the tile costs the pass: its queue counts read again as pages land.
    state.counters["queue_publishes"] = benchmark::Counter(double(queueReads), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_PullTileHidden)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PullTileShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)
    ->ReportAggregatesOnly(true);

} // namespace
