// Marking 1,000 selected copies "read" on a 100,000-copy library through the
// shelf screen's bulk run, side by side with the same 1,000
// BookRepository::applyPatch calls in a bare loop. Target: the run within
// 1.5 times the loop (medians), and its progress shown at least every
// 100 ms (the longest gap between two progress updates, and the longest
// time the interface thread was kept from a 10 ms timer, during the run).
//
// Each round takes two fresh slices of 1,000 copies (one for each side,
// alternating which goes first), so that no side patches copies the other
// already wrote.
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "features/shelf/shelf_bulk_run.h"
#include "features/shelf/shelf_screen_model.h"
#include "features/shelf/shelf_selection.h"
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
constexpr int kSelected = 1'000;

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

    QList<qint64> slice()
    {
        QList<qint64> out;
        for (int i = 0; i < kSelected && next < ids.size(); ++i)
            out << ids[next++];
        return out;
    }

    // The bare loop: the same patch of each copy, one applyPatch after another.
    double bare(const QList<qint64> &chosen)
    {
        std::shared_ptr<BookRepository> repository = fixture.registry->bookRepository();
        const QList<Book> books = runTask(repository->getSelected(chosen));
        QElapsedTimer clock;
        clock.start();
        runTask([](std::shared_ptr<BookRepository> repo, QList<Book> books) -> QCoro::Task<void> {
            for (const Book &book : books) {
                QString uuid = book.uuid;
                Json patch = bulk::patchFor(QStringLiteral("read"), BookList::library, book,
                                            QDateTime::currentMSecsSinceEpoch());
                std::optional<Book> original = book;
                co_await repo->applyPatch(uuid, patch, original);
            }
        }(repository, books), std::chrono::seconds(600));
        return clock.nsecsElapsed() / 1e6;
    }

    struct Run {
        double ms = 0;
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
            const qint64 now = clock.nsecsElapsed();
            run.longestProgressGapMs = std::max(run.longestProgressGapMs, (now - lastProgress) / 1e6);
            lastProgress = now;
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
        return run;
    }
};

std::unique_ptr<Bench> theBench;


void BM_MarkThousandRead(benchmark::State &state)
{
    Bench &b = veltrane::bench::keptAcrossRuns(theBench);
    std::vector<double> bare, run, gaps, stalls;
    bool screenFirst = false;
    for (auto _ : state) {
        const QList<qint64> a = b.slice();
        const QList<qint64> c = b.slice();
        if (a.size() < kSelected || c.size() < kSelected) {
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
        screenFirst = !screenFirst;
        run.push_back(r.ms);
        gaps.push_back(r.longestProgressGapMs);
        stalls.push_back(r.longestStallMs);
        state.SetIterationTime(r.ms / 1000);
    }
    state.counters["bare_ms"] = median(bare);
    state.counters["run_ms"] = median(run);
    state.counters["ratio"] = median(bare) > 0 ? median(run) / median(bare) : 0;
    state.counters["max_progress_gap_ms"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    state.counters["max_stall_ms"] = stalls.empty() ? 0 : *std::max_element(stalls.begin(), stalls.end());
}
BENCHMARK(BM_MarkThousandRead)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
