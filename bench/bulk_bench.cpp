// Marking 100 and 1,000 selected copies "read" on a 100,000-copy library
// through the shelf screen's bulk run, with the screen following its page
// all along as it does in the application. Targets: 100 copies within
// 1.5 s and 1,000 within 10 s (the run's median, from the menu's choice to
// its end).
//
// Beside the run, in the same round: the same patches as a bare loop of
// BookRepository::applyPatch calls (each its own transaction, as the run
// writes them), and as one transaction holding them all. Per copy, the first
// less the second is what the commit itself costs; the run less the bare
// loop is what the screen adds (page runs, repaints, progress).
//
// Counted during the run: the shelf page's deliveries (each one a count and
// a page query on the worker), the grid's page repaints, and the progress
// updates with the longest gap between two of them and the longest time the
// interface thread was kept from a 10 ms timer.
//
// The same runs follow with WAL mode and synchronous NORMAL set once more by
// this benchmark on its own file: the store opens every library so itself
// now, so both sets measure its journal (the second one kept as a check
// that setting it again changes nothing).
//
// Each round takes three fresh slices of copies (run, loop, one
// transaction; the run and the loop alternate which goes first), so that no
// side patches copies another already wrote.
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/graph/stream_entry.h"
#include "features/shelf/book_grid_model.h"
#include "features/shelf/shelf_bulk_run.h"
#include "features/shelf/shelf_screen_model.h"
#include "features/shelf/shelf_selection.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "support/bench_main.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/library_generator.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

constexpr int kCopies = 100'000;

QCoro::Task<std::vector<qint64>> prepare(QString documents)
{
    const QString folder = QDir(documents).filePath(QStringLiteral("libraries/local-v1"));
    QDir().mkpath(folder);
    AppDatabase db(QDir(folder).filePath(QStringLiteral("library.sqlite")));
    co_return co_await db.run([](Connection &c) {
        test::LibraryProfile profile;
        profile.copies = kCopies;
        profile.wishlistPercent = 0;
        profile.removedPercent = 0;
        test::generateLibrary(c, profile);
        return c.queryList("SELECT id FROM books WHERE deleted=0 AND list=0 ORDER BY id",
                           [](Statement &s) { return s.int64(0); });
    });
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double largest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

Json readPatch(const Book &book)
{
    return bulk::patchFor(BulkAction::read, BookList::library, book, QDateTime::currentMSecsSinceEpoch());
}

struct Bench {
    test::RegistryFixture fixture;
    std::vector<qint64> ids;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<ShelfScreenModel> screen;
    size_t next = 0;

    Bench()
    {
        ids = runTask(prepare(fixture.docs.path()), std::chrono::seconds(600));
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            qFatal("the library did not open");
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        screen = std::make_unique<ShelfScreenModel>();
        screen->setContext(&context->context);
        screen->start();
        if (!waitUntil([&] { return screen->pageState() == ShelfScreenModel::Rows; }, std::chrono::seconds(60)))
            qFatal("the shelf did not show");
    }

    QList<qint64> slice(int count)
    {
        QList<qint64> out;
        for (int i = 0; i < count && next < ids.size(); ++i)
            out << ids[next++];
        return out;
    }

    // The bare loop: the same patch of each copy, one applyPatch (and one
    // commit) after another.
    double bare(const QList<qint64> &chosen)
    {
        std::shared_ptr<BookRepository> repository = fixture.registry->facet<BooksFacet>().bookRepository();
        const QList<Book> books = runTask(repository->getSelected(chosen));
        QElapsedTimer clock;
        clock.start();
        runTask([](std::shared_ptr<BookRepository> repo, QList<Book> books) -> QCoro::Task<void> {
            for (const Book &book : books) {
                QString uuid = book.uuid;
                Json patch = readPatch(book);
                std::optional<Book> original = book;
                co_await repo->applyPatch(uuid, patch, original);
            }
        }(repository, books), std::chrono::seconds(600));
        return clock.nsecsElapsed() / 1e6;
    }

    // The same patches in one transaction: the work without the commits.
    double oneTransaction(const QList<qint64> &chosen)
    {
        std::shared_ptr<BookRepository> repository = fixture.registry->facet<BooksFacet>().bookRepository();
        const QList<Book> books = runTask(repository->getSelected(chosen));
        QElapsedTimer clock;
        clock.start();
        runTask([](std::shared_ptr<AppDatabase> db, QList<Book> books) -> QCoro::Task<void> {
            // Named, not a temporary inside the await (g++ 12 destroys those twice).
            auto writeAll = [books](Connection &c) {
                for (const Book &book : books)
                    BookRepository::applyPatch(c, book.uuid, readPatch(book), book);
            };
            auto done = db->transaction(writeAll);
            co_await done;
        }(fixture.registry->facet<LibraryFacet>().database(), books), std::chrono::seconds(600));
        return clock.nsecsElapsed() / 1e6;
    }

    struct Run {
        double ms = 0;
        int pageRuns = 0;
        int repaints = 0;
        int progressUpdates = 0;
        double longestProgressGapMs = 0;
        double longestStallMs = 0;
    };

    // The screen's run, from the menu's choice to its end.
    Run viaScreen(const QList<qint64> &chosen)
    {
        screen->bulk()->toggleSelectionMode();
        for (qint64 id : chosen)
            screen->bulk()->toggleSelected(id);
        Run run;
        QElapsedTimer clock;
        qint64 lastProgress = 0;
        qint64 lastDone = 0;
        QObject probe;
        QObject::connect(screen->bulk(), &ShelfBulkRun::changed, &probe, [&] {
            if (!screen->running() || screen->bulk()->doneCount() == lastDone)
                return;
            lastDone = screen->bulk()->doneCount();
            ++run.progressUpdates;
            const qint64 now = clock.nsecsElapsed();
            run.longestProgressGapMs = std::max(run.longestProgressGapMs, (now - lastProgress) / 1e6);
            lastProgress = now;
        });
        // The page the screen follows (the family hands out the screen's own
        // instance while the screen holds it).
        const std::shared_ptr<StreamEntry<ShelfPage>> page =
            fixture.registry->facet<BooksFacet>().shelfPage().get(screen->query());
        QObject::connect(page.get(), &ProviderNode::changed, &probe, [&] {
            if (page->state().state() == AsyncState::value)
                ++run.pageRuns;
        });
        // A new page on the grid changes every role; a selection change only
        // its marks.
        QObject::connect(screen->grid(), &QAbstractItemModel::dataChanged, &probe,
                         [&](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
                             if (roles.isEmpty())
                                 ++run.repaints;
                         });
        QTimer tick;
        tick.setInterval(10);
        qint64 lastTick = 0;
        QObject::connect(&tick, &QTimer::timeout, &probe, [&] {
            const qint64 now = clock.nsecsElapsed();
            run.longestStallMs = std::max(run.longestStallMs, (now - lastTick) / 1e6);
            lastTick = now;
        });
        clock.start();
        tick.start();
        screen->bulk()->runBulk(QStringLiteral("read"));
        waitUntil([&] { return !screen->bulk()->preparing() && !screen->running(); }, std::chrono::seconds(600));
        run.ms = clock.nsecsElapsed() / 1e6;
        tick.stop();
        if (screen->bulk()->selecting() || screen->bulk()->doneCount() != chosen.size())
            qFatal("the run did not finish all copies");
        // The page that follows the last commit comes after the run's end:
        // let it land before the next round measures.
        waitUntil([] { return false; }, std::chrono::milliseconds(600));
        return run;
    }
};

std::unique_ptr<Bench> theBench;

void markRead(benchmark::State &state)
{
    Bench &b = veltrane::bench::keptAcrossRuns(theBench);
    const int n = int(state.range(0));
    std::vector<double> bare, single, run, pageRuns, repaints, updates, gaps, stalls;
    bool screenFirst = false;
    for (auto _ : state) {
        const QList<qint64> a = b.slice(n);
        const QList<qint64> c = b.slice(n);
        const QList<qint64> d = b.slice(n);
        if (a.size() < n || c.size() < n || d.size() < n) {
            state.SkipWithError("out of copies");
            break;
        }
        Bench::Run r;
        if (screenFirst) {
            r = b.viaScreen(a);
            bare.push_back(b.bare(c));
        } else {
            bare.push_back(b.bare(a));
            r = b.viaScreen(c);
        }
        single.push_back(b.oneTransaction(d));
        screenFirst = !screenFirst;
        run.push_back(r.ms);
        pageRuns.push_back(r.pageRuns);
        repaints.push_back(r.repaints);
        updates.push_back(r.progressUpdates);
        gaps.push_back(r.longestProgressGapMs);
        stalls.push_back(r.longestStallMs);
        state.SetIterationTime(r.ms / 1000);
    }
    state.counters["run_ms"] = median(run);
    state.counters["target_ms"] = n <= 100 ? 1500 : 10000;
    state.counters["page_runs"] = median(pageRuns);
    state.counters["repaints"] = median(repaints);
    state.counters["progress_updates"] = median(updates);
    state.counters["max_progress_gap_ms"] = largest(gaps);
    state.counters["max_stall_ms"] = largest(stalls);
    state.counters["bare_ms"] = median(bare);
    state.counters["one_txn_ms"] = median(single);
    state.counters["commit_ms_per_copy"] = (median(bare) - median(single)) / n;
    state.counters["patch_ms_per_copy"] = median(single) / n;
    state.counters["screen_ms_per_copy"] = (median(run) - median(bare)) / n;
}
void BM_MarkRead(benchmark::State &state)
{
    markRead(state);
}
BENCHMARK(BM_MarkRead)->Arg(100)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkRead)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Registered last: the file stays in WAL mode from the first of these on.
void BM_MarkReadWal(benchmark::State &state)
{
    Bench &b = veltrane::bench::keptAcrossRuns(theBench);
    runTask([](std::shared_ptr<AppDatabase> db) -> QCoro::Task<void> {
        auto walNormal = [](Connection &c) {
            c.exec("PRAGMA journal_mode=WAL");
            c.exec("PRAGMA synchronous=NORMAL");
        };
        auto done = db->run(walNormal);
        co_await done;
    }(b.fixture.registry->facet<LibraryFacet>().database()));
    markRead(state);
}
BENCHMARK(BM_MarkReadWal)->Arg(100)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkReadWal)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
