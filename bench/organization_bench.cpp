// Organization of copies on a large library. Targets (median): assigning an
// organize action to one copy of a 100,000-copy library (the copy's row, its
// extension record, its receipt entry and its outbox row, with the preview
// and library checks) stays under 5 ms; undoing a receipt of 1,000 copies
// stays under 3 s and within 1.5 times the same patches applied by
// BookRepository in one loop, measured side by side.
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/organization/organization_service.h"
#include "data/organization/organization_undo_service.h"
#include "data/outbox/book_sync_store.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/async.h"

#include <QCoroFuture>
#include <QDateTime>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;
constexpr int kUndoCopies = 1'000;

template <typename F>
auto onWorker(AppDatabase &db, F fn)
{
    return runTask(toTask(db.run(std::move(fn))));
}

struct OrgLibrary {
    test::TempDir dir;
    std::unique_ptr<AppDatabase> db;
    std::vector<QString> uuids; // live library copies, by id

    OrgLibrary()
    {
        db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
        uuids = onWorker(*db, [](Connection &c) {
            test::LibraryProfile profile;
            profile.copies = kCopies;
            test::generateLibrary(c, profile);
            std::vector<QString> out;
            Statement s = c.query("SELECT uuid FROM books WHERE deleted=0 AND list=0 ORDER BY id");
            while (s.step())
                out.push_back(s.text(0));
            return out;
        });
    }

    static OrgLibrary &instance()
    {
        static OrgLibrary library;
        return library;
    }
};

const Organization &benchAction()
{
    static const Organization action(QStringLiteral("Reading room"), QStringLiteral("Cabinet 4, shelf 2"),
                                     {QStringLiteral("to-sort"), QStringLiteral("bench")},
                                     OrganizationFieldOperation::set, OrganizationFieldOperation::set,
                                     OrganizationTagOperation::append);
    return action;
}

// One copy as the shelf screen assigns it: with its preview, the library
// check and a receipt.
void BM_AssignOneCopy(benchmark::State &state)
{
    OrgLibrary &lib = OrgLibrary::instance();
    OrganizationService service(*lib.db);
    OrganizationUndoService undo(*lib.db);
    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> pick(0, lib.uuids.size() - 1);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString uuid = lib.uuids[pick(random)];
        const QString receipt = runTask(undo.begin()).id;
        const Json preview = runTask(BookSyncStore(*lib.db).details(uuid));
        ++n;
        const Organization action(QStringLiteral("Shelf %1").arg(n), QStringLiteral("Room %1").arg(n),
                                  {QStringLiteral("tag %1").arg(n)});
        state.ResumeTiming();
        const bool written = runTask(service.assign(uuid, action, preview, {[] { return true; }, receipt}));
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_AssignOneCopy)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);

// Organizes the copies under a new receipt (one job) and gives the receipt
// and, per copy, the patch that puts back what the action changed.
std::pair<QString, std::vector<std::pair<QString, Json>>> organize(OrgLibrary &lib, int first)
{
    // One transaction for the set-up: a commit per copy would make it slow.
    return runTask(toTask(lib.db->transaction([&lib, first](Connection &c) {
        const QString receipt =
            OrganizationUndoService::begin(c, QDateTime::currentMSecsSinceEpoch() * 1000).id;
        for (int i = first; i < first + kUndoCopies; ++i) {
            const QString &uuid = lib.uuids[std::size_t(i)];
            OrganizationService::assign(c, uuid, benchAction(), BookSyncStore::details(c, uuid), {{}, receipt});
        }
        std::vector<std::pair<QString, Json>> restores;
        const Json record = *OrganizationUndoService::_read(c, receipt);
        for (const auto &[uuid, entry] : record.at("copies").items()) {
            Json restore = Json::object();
            for (const auto &[key, field] : entry.at("fields").items())
                restore[key] = field.at("before");
            restores.emplace_back(toQ(uuid), std::move(restore));
        }
        return std::make_pair(receipt, std::move(restores));
    })));
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Side by side in each iteration: the undo run of a 1,000-copy receipt, and
// the same restoring patches through BookRepository::applyPatch in one loop
// of one transaction on copies organized the same way. The reported time is
// the undo's; "repositoryLoopMs" and "ratio" compare the two.
void BM_Undo1000CopiesVersusRepositoryLoop(benchmark::State &state)
{
    OrgLibrary &lib = OrgLibrary::instance();
    OrganizationUndoService undo(*lib.db);
    double undoTotal = 0;
    double loopTotal = 0;
    int round = 0;
    for (auto _ : state) {
        // Fresh copies each round, alternately for the undo and the loop.
        const int base = 1000 + (round++ % 20) * 2 * kUndoCopies;
        const QString receipt = organize(lib, base).first;
        auto start = std::chrono::steady_clock::now();
        const OrganizationUndoResult result = runTask(undo._process(receipt, [] { return true; }));
        const double undoMs = millisecondsSince(start);
        if (result.restored != kUndoCopies)
            state.SkipWithError("the undo did not restore every copy");

        const auto organized = organize(lib, base + kUndoCopies);
        const auto &restores = organized.second;
        start = std::chrono::steady_clock::now();
        onWorker(*lib.db, [&restores](Connection &c) {
            c.transaction([&] {
                for (const auto &[uuid, patch] : restores)
                    BookRepository::applyPatch(c, uuid, patch);
            });
        });
        const double loopMs = millisecondsSince(start);

        undoTotal += undoMs;
        loopTotal += loopMs;
        state.SetIterationTime(undoMs / 1000.0);
    }
    state.counters["repositoryLoopMs"] = loopTotal / double(state.iterations());
    state.counters["ratio"] = undoTotal / loopTotal;
}
BENCHMARK(BM_Undo1000CopiesVersusRepositoryLoop)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
