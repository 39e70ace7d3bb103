// Cover issues on a 100,000-copy library with 1,000 issues: the count the
// sync tile shows and the first page of the recovery list, each against the
// same SQL run bare through SQLite on its own connection in the same run.
// Target (median): each within 1.3x of its bare SQL.
// BM_ScreenPageChange: the recovery screen's model over the registry on the
// same library, asked for the next (or previous) page until that page's
// cards are built. Target: under 100 ms (median).
#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "features/sync/cover_recovery_screen_model.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "support/signal_wait.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;
constexpr int kIssues = 1'000;

// The service's queries, written out.
constexpr const char *kCountSql =
    "SELECT count(*) FROM book_extensions e CROSS JOIN books b ON b.uuid = e.uuid"
    " WHERE b.deleted = 0 AND json_valid(e.record) AND json_type(e.record, '$.coverIssue') = 'object'";
constexpr const char *kFirstPageSql =
    "SELECT b.uuid, b.title, e.record -> '$.coverIssue' FROM book_extensions e CROSS JOIN books b ON b.uuid = e.uuid"
    " WHERE b.deleted = 0 AND json_valid(e.record) AND json_type(e.record, '$.coverIssue') = 'object'"
    " ORDER BY e.record ->> '$.coverIssue.atMs' DESC, b.id LIMIT 20 OFFSET 0";

// The generated library, with issues on 1,000 live copies spread over it,
// written the way cover sync writes them.
void fillLibrary(Connection &c)
{
    test::LibraryProfile profile;
    profile.copies = kCopies;
    test::generateLibrary(c, profile);
    const auto uuids = c.queryList("SELECT e.uuid FROM book_extensions e JOIN books b ON b.uuid = e.uuid "
                                   "WHERE b.deleted = 0 ORDER BY e.rowid",
                                   [](Statement &s) { return s.text(0); });
    const qsizetype step = uuids.size() / kIssues;
    c.transaction([&] {
        for (int i = 0; i < kIssues; ++i) {
            const qint64 at = 1'700'000'000'000 + qint64(i % 300) * 60'000;
            CoverRecoveryService::attempt(c, uuids.at(i * step), CoverTransferDirection::upload, at);
            if (i % 2)
                CoverRecoveryService::fail(c, uuids.at(i * step), QStringLiteral("local_missing"),
                                           CoverTransferDirection::upload, at + 1000);
        }
    });
}

struct Library {
    veltrane::test::TempDir dir;
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    std::unique_ptr<CoverRecoveryService> service = std::make_unique<CoverRecoveryService>(*db);
    sqlite3 *bare = nullptr;

    Library()
    {
        runTask(toTask(db->run([](Connection &c) {
            fillLibrary(c);
            return 0;
        })), std::chrono::minutes(10));
        if (runTask(service->count()) != kIssues)
            throw std::runtime_error("the library does not hold the expected issues");
        if (sqlite3_open_v2(toStd(dir.file(QStringLiteral("library.sqlite"))).c_str(), &bare, SQLITE_OPEN_READONLY,
                            nullptr)
            != SQLITE_OK)
            throw std::runtime_error("cannot open the library bare");
    }
    ~Library() { sqlite3_close(bare); }

    sqlite3_stmt *prepare(const char *sql) const
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(bare, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(bare));
        return stmt;
    }
};

Library &library()
{
    static Library instance;
    return instance;
}

void BM_CountService(benchmark::State &state)
{
    Library &lib = library();
    for (auto _ : state) {
        if (runTask(lib.service->count()) != kIssues)
            state.SkipWithError("wrong count");
    }
}

void BM_CountBareSql(benchmark::State &state)
{
    Library &lib = library();
    sqlite3_stmt *stmt = lib.prepare(kCountSql);
    for (auto _ : state) {
        sqlite3_reset(stmt);
        if (sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_int64(stmt, 0) != kIssues)
            state.SkipWithError("wrong count");
    }
    sqlite3_finalize(stmt);
}

void BM_FirstPageService(benchmark::State &state)
{
    Library &lib = library();
    for (auto _ : state) {
        const QList<CoverRecoveryIssue> page = runTask(lib.service->issues(0));
        if (page.size() != CoverRecoveryService::pageSize)
            state.SkipWithError("wrong page");
    }
}

void BM_FirstPageBareSql(benchmark::State &state)
{
    Library &lib = library();
    sqlite3_stmt *stmt = lib.prepare(kFirstPageSql);
    for (auto _ : state) {
        sqlite3_reset(stmt);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
            ++rows;
        }
        if (rows != CoverRecoveryService::pageSize)
            state.SkipWithError("wrong page");
    }
    sqlite3_finalize(stmt);
}

// The fixed cost every service call pays: a job that does nothing, run on
// the database's worker and awaited on this thread.
void BM_EmptyJob(benchmark::State &state)
{
    Library &lib = library();
    for (auto _ : state)
        runTask(toTask(lib.db->run([](Connection &) { return 0; })));
}

// Side by side, each pair in turn.
BENCHMARK(BM_EmptyJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CountBareSql)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CountService)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstPageBareSql)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstPageService)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The same library as the registry's local library, and the recovery
// screen's model on it with its count in.
struct RecoveryScreen {
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    CoverRecoveryScreenModel model;
    int lastPage = 0;

    RecoveryScreen()
    {
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open");
        runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->run([](Connection &c) {
                    fillLibrary(c);
                    return 0;
                })),
                std::chrono::minutes(10));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model.setContext(&context->context);
        bench::waitFor(&model, &CoverRecoveryScreenModel::changed,
                       [&] { return model.count() == kIssues && shows(0); }, "the first page did not arrive", 60'000);
        lastPage = (kIssues - 1) / CoverRecoveryScreenModel::pageSize;
    }

    bool shows(int page) const { return model.page() == page && model.issuesState() == QStringLiteral("items"); }

    // One page on or back, until its cards (what the list binds) are built.
    void turn(bool forward)
    {
        const int page = model.page() + (forward ? 1 : -1);
        if (forward)
            model.nextPage();
        else
            model.previousPage();
        bench::waitFor(&model, &CoverRecoveryScreenModel::changed, [&] { return shows(page); },
                       "the page did not arrive");
        const QVariantList cards = model.cards();
        if (cards.size() != CoverRecoveryScreenModel::pageSize)
            throw std::runtime_error("not a full page");
        benchmark::DoNotOptimize(model.pagerText());
    }
};

std::unique_ptr<RecoveryScreen> g_screen;

// Through every page to the last and back to the first.
void BM_ScreenPageChange(benchmark::State &state)
{
    RecoveryScreen &screen = bench::keptAcrossRuns(g_screen);
    bool forward = true;
    for (auto _ : state) {
        if (screen.model.page() == screen.lastPage)
            forward = false;
        else if (screen.model.page() == 0)
            forward = true;
        QElapsedTimer clock;
        clock.start();
        screen.turn(forward);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_ScreenPageChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
