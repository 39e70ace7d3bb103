// Cover issues on a 100,000-copy library with 1,000 issues: the count the
// sync tile shows and the first page of the recovery list, each against the
// same SQL run bare through SQLite on its own connection in the same run.
// Target (median): each within 1.3x of its bare SQL.
#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

struct Library {
    veltrane::test::TempDir dir;
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    std::unique_ptr<CoverRecoveryService> service = std::make_unique<CoverRecoveryService>(*db);
    sqlite3 *bare = nullptr;

    Library()
    {
        runTask(toTask(db->run([](Connection &c) {
            test::LibraryProfile profile;
            profile.copies = kCopies;
            test::generateLibrary(c, profile);
            // Issues on 1,000 live copies spread over the library, written
            // the way cover sync writes them.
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
        })));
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

} // namespace
