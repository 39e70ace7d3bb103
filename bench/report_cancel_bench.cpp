// "Cancel report" during a CSV inventory report of a 100,000-copy
// library: the still-current check turns false once 20,000 copies are on
// disk, as the collection tools' cancel makes it. Counters: the copies that
// reached the file after the cancel (target: at most one page, 100), the
// time from the cancel to the end of the export, and whether any file was
// left in the report's folder (target 0).
//
// The file is flushed after every page, so its line count read on the
// interface thread (which the walk leaves free) tells how far the walk got;
// it is polled every millisecond until the export ends, so the copies
// counted after the cancel are those of pages the poll saw.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/reports/export_service.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/bench_main.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/errors.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopies = 100'000;
constexpr int kCancelAfter = 20'000;
const QStringList kFields{QStringLiteral("Title"), QStringLiteral("Shelf"), QStringLiteral("Status"),
                          QStringLiteral("Ownership"), QStringLiteral("Effective value")};

struct Library : bench::GeneratedLibrary {
    Library() : GeneratedLibrary(kCopies) {}
};

std::unique_ptr<Library> gLibrary;
Library &library() { return bench::keptAcrossRuns(gLibrary); }

// Copies in the CSV so far: its lines less the header, counted from where
// the last look ended, so a look costs only the new pages.
struct LineCounter {
    QString file;
    qint64 offset = 0;
    int lines = 0;

    int copies()
    {
        QFile in(file);
        if (in.open(QIODevice::ReadOnly) && in.seek(offset)) {
            const QByteArray bytes = in.readAll();
            offset += bytes.size();
            lines += int(bytes.count('\n'));
        }
        return std::max(0, lines - 1);
    }
};

QCoro::Task<void> cancelledReport(std::shared_ptr<AppDatabase> db, QString file, std::function<bool()> isCurrent,
                                  bool *stopped)
{
    const ExportService service;
    try {
        // Fields without line breaks, so a line is a copy.
        co_await service.writeDatabaseReport(db, file, kFields, isCurrent, false,
                                             InventoryReportScope::all, std::nullopt);
    } catch (const StateError &) {
        *stopped = true;
    }
}

void BM_CancelReportDuringTheExport(benchmark::State &state)
{
    Library &lib = library();
    double afterCancel = 0, stopMs = 0, filesLeft = 0, stoppedRuns = 0;
    for (auto _ : state) {
        test::TempDir out;
        const QString file = out.file(QStringLiteral("report.csv"));
        bool cancelled = false;
        int atCancel = 0;
        int seenMost = 0;
        Clock::time_point cancelAt;
        LineCounter counter{file};
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const int now = counter.copies();
            seenMost = std::max(seenMost, now);
            if (!cancelled && now >= kCancelAfter) {
                cancelled = true;
                atCancel = now;
                cancelAt = Clock::now();
            }
        });
        poll.start();
        bool stopped = false;
        runTask(cancelledReport(lib.db, file, [&cancelled] { return !cancelled; }, &stopped),
                std::chrono::minutes(10));
        const auto end = Clock::now();
        poll.stop();
        afterCancel += double(seenMost - atCancel);
        stopMs += cancelled ? std::chrono::duration<double, std::milli>(end - cancelAt).count() : 0;
        filesLeft += double(QDir(out.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).size());
        stoppedRuns += stopped ? 1 : 0;
    }
    const double runs = double(state.iterations());
    state.counters["copies_after_cancel"] = afterCancel / runs;
    state.counters["stop_ms"] = stopMs / runs;
    state.counters["files_left"] = filesLeft;
    state.counters["stopped_runs"] = stoppedRuns / runs;
}
BENCHMARK(BM_CancelReportDuringTheExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
