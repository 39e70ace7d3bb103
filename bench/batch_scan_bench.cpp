// The batch scan queue: 100 queued ISBNs processed from the queue screen
// against a lookup fake that answers at once, with the Library shelf's screen
// open on a generated 100,000-copy library, side by side with the same run on
// an empty library. As in the application, the queue screen is pushed over
// the home shell, so the shelf is not on display while the run writes, and is
// shown again after it: the time until it then shows every saved copy is
// measured too. Targets: the run on the large library under 5 s, and within
// 1.5x of the run on the empty one (ratio counter).
#include "data/books/shelf_facts.h"
#include "data/db/app_database.h"
#include "data/lookup/scan_batch_store.h"
#include "features/scan_batch/scan_batch_screen_model.h"
#include "features/shelf/shelf_screen_model.h"
#include "providers/lookup_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/fake_lookup_server.h"
#include "support/fake_screen_context.h"
#include "support/library_generator.h"

#include <QCoreApplication>
#include <QDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace veltrane;
using veltrane::bench::atBenchmarksEnd;
using veltrane::test::FakeLookupServer;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

constexpr int kCopies = 100'000;
constexpr int kQueued = 100;

using Clock = std::chrono::steady_clock;

QCoro::Task<void> makeLibrary(QString file, int copies)
{
    AppDatabase db(file);
    auto job = db.run([copies](Connection &c) {
        if (copies > 0) {
            test::LibraryProfile profile;
            profile.copies = copies;
            test::generateLibrary(c, profile);
            // A library in use has its shelf facts worked out (the shelves do
            // it in the background once idle); a fresh file has them all stale.
            ShelfFacts::refresh(c);
        } else {
            c.execute("SELECT 1");
        }
    });
    co_await job;
    co_await db.close();
}

// One application registry over a library of its own, with the Library
// shelf's screen model following its first page as in the application.
struct World {
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<ShelfScreenModel> shelf;
    int shelfRebuilds = 0;

    World(FakeLookupServer &fake, int copies)
    {
        const QString folder = QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/local-v1"));
        QDir().mkpath(folder);
        runTask(makeLibrary(QDir(folder).filePath(QStringLiteral("library.sqlite")), copies), std::chrono::minutes(10));
        fixture.configure = [&fake](ProviderRegistry::Options &options) {
            options.httpClient = [&fake] { return fake.newClient(); };
            options.lookup = fake.settings();
        };
        ProviderRegistry &registry = fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            qFatal("the library did not open");
        context = std::make_unique<test::FakeScreenContext>(&registry);
        shelf = std::make_unique<ShelfScreenModel>();
        shelf->setContext(&context->context);
        shelf->start();
        QObject::connect(shelf.get(), &ShelfScreenModel::viewChanged, shelf.get(), [this] { ++shelfRebuilds; });
        if (!waitUntil([&] { return shelf->pageState() != ShelfScreenModel::Loading; }, std::chrono::minutes(5)))
            qFatal("the shelf page did not load");
    }

    ProviderRegistry &registry() { return *fixture.registry; }
};

struct Shared {
    FakeLookupServer fake;
    std::unique_ptr<World> large;
    std::unique_ptr<World> empty;
    int serial = 500'000;
};
std::unique_ptr<Shared> g_shared;

Shared &shared()
{
    if (!g_shared) {
        g_shared = std::make_unique<Shared>();
        g_shared->large = std::make_unique<World>(g_shared->fake, kCopies);
        g_shared->empty = std::make_unique<World>(g_shared->fake, 0);
        // Let go before the application object, which the shared main ends with.
        atBenchmarksEnd([] { g_shared.reset(); });
    }
    return *g_shared;
}

struct RunResult {
    double seconds = 0;
    int shelfRebuilds = 0;
    double catchUpMs = 0;
};

// Queues kQueued fresh ISBNs (not timed), then times their processing from
// the queue screen's model, the shelf under it; then the shelf's return to
// display until it counts every saved copy.
RunResult processQueue(World &world)
{
    Shared &s = shared();
    std::shared_ptr<ScanBatchStore> store = world.registry().facet<LookupFacet>().scanBatchStoreProvider()->value();
    const qint64 totalBefore = world.shelf->total();
    // The queue screen pushed over the home shell.
    world.shelf->setOnDisplay(false);
    for (int i = 0; i < kQueued; ++i) {
        const QString isbn = FakeLookupServer::isbn13(s.serial++);
        s.fake.found(isbn, QStringLiteral("Queued %1").arg(i));
        runTask(store->enqueue(isbn, BookList::library));
    }
    ScanBatchScreenModel model;
    model.setContext(&world.context->context);
    if (!waitUntil([&] { return model.items().size() >= kQueued; }, std::chrono::minutes(2)))
        qFatal("the queue did not load");
    const QList<ScanBatchItem> items = model.items();
    const int rebuildsBefore = world.shelfRebuilds;

    const Clock::time_point start = Clock::now();
    runTask(model._process(items), std::chrono::minutes(5));
    RunResult out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.shelfRebuilds = world.shelfRebuilds - rebuildsBefore;

    // The next run starts with an empty queue.
    runTask(store->clearCompleted());
    waitUntil([&] { return model.items().isEmpty(); }, std::chrono::minutes(1));

    // Back to the shelf: it must show every copy the run saved.
    const Clock::time_point shown = Clock::now();
    world.shelf->setOnDisplay(true);
    if (!waitUntil([&] { return world.shelf->total() == totalBefore + kQueued; }, std::chrono::minutes(1)))
        qFatal("the shelf did not show the saved copies");
    out.catchUpMs = std::chrono::duration<double, std::milli>(Clock::now() - shown).count();
    return out;
}

void BM_BatchOf100_LargeBesideEmptyLibrary(benchmark::State &state)
{
    shared();
    double large = 0;
    double empty = 0;
    double catchUp = 0;
    int rebuilds = 0;
    for (auto _ : state) {
        const RunResult onEmpty = processQueue(*g_shared->empty);
        const RunResult onLarge = processQueue(*g_shared->large);
        state.SetIterationTime(onLarge.seconds);
        large += onLarge.seconds;
        empty += onEmpty.seconds;
        rebuilds += onLarge.shelfRebuilds;
        catchUp += onLarge.catchUpMs;
    }
    const double n = double(state.iterations());
    state.counters["large_s"] = large / n;
    state.counters["empty_s"] = empty / n;
    state.counters["ratio"] = empty > 0 ? large / empty : 0;
    state.counters["shelf_rebuilds_per_run"] = rebuilds / n;
    state.counters["shelf_catch_up_ms"] = catchUp / n;
}
BENCHMARK(BM_BatchOf100_LargeBesideEmptyLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
