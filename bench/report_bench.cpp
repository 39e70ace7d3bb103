// The "All fields" inventory report of a 100,000-copy library with loans and
// values, CSV and HTML, beside a bare loop that reads the same rows, details
// and movements in the same pages and writes them unformatted. Target: each
// report within 2x of the bare loop (the ratio counter). Also the largest
// gap between two turns of the interface thread's event loop while the
// report runs (target under 50 ms) and the peak memory.
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/movements/movement_service.h"
#include "data/outbox/book_sync_store.h"
#include "data/reports/export_service.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/bench_main.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopies = 100'000;

// Every loaned copy has its open loan, and one copy in ten an older returned one.
struct Library : bench::GeneratedLibrary {
    Library()
        : GeneratedLibrary(kCopies, {}, [](Connection &c) {
            // The rows are gathered in a list first, so the select has ended before the inserts
            // into the movements begin on the same connection.
            const auto rows = c.queryList("SELECT uuid, ownership_state, id FROM books", [](Statement &s) {
                return std::tuple<QString, qint64, qint64>{s.text(0), s.int64(1), s.int64(2)};
            });
            for (const auto &[uuid, ownership, id] : rows) {
                // Inserts one loan for the current copy, open when returnedAt is null. The due
                // time lies 14 days after the event: 1,209,600,000 ms on 1,760,000,000,000 gives
                // 1,761,209,600,000. The text dates are also 14 days apart but fixed; they do not
                // follow the times.
                const auto add = [&c, &uuid = uuid](const QString &eventId, qint64 at, Json returnedAt) {
                    const Json record{{"id", toStd(eventId)}, {"bookUuid", toStd(uuid)}, {"type", "loaned"},
                                      {"destination", "A friend"}, {"eventAt", at}, {"eventDate", "2025-01-01"},
                                      {"dueAt", at + 1'209'600'000LL}, {"dueDate", "2025-01-15"},
                                      {"notes", ""}, {"amount", nullptr}, {"returnedAt", returnedAt},
                                      {"revision", 0}};
                    c.execute("INSERT INTO book_movements(event_id, uuid, record) VALUES(?, ?, ?)", eventId,
                              uuid, dumpJson(record));
                };
                // The "-open" and "-old" endings keep the event ids apart, as a loaned copy whose
                // id is a multiple of ten gets both loans.
                if (ownership == 1)
                    add(uuid + QStringLiteral("-open"), 1'760'000'000'000LL, nullptr);
                // Returned 1,000,000,000 ms after the event, about 11.6 days, which is inside the
                // 14-day term.
                if (id % 10 == 0)
                    add(uuid + QStringLiteral("-old"), 1'700'000'000'000LL, 1'701'000'000'000LL);
            }
          })
    {
    }
};

// Empty at program start, so merely loading the program does not generate the large library.
std::unique_ptr<Library> gLibrary;
Library &library() { return bench::keptAcrossRuns(gLibrary); }

// Linux gives ru_maxrss in kilobytes, so 512,000 becomes 500. It is the highest value since the
// process started and never falls: generating the library and earlier runs in the same process
// count too.
double peakMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// The same reads as the report, written as they come.
int bareLoop(Connection &c, const QString &file)
{
    // A file that cannot be opened gives 0 rows instead of an error.
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    int n = 0;
    // One transaction around the whole loop, so the pages are read from the same state of the
    // library.
    c.transaction([&] {
        // Pages continue from the last id read rather than from a row count: if a batch ends at id
        // 500, the next one starts after 500. An empty batch ends the loop.
        qint64 lastId = 0;
        for (;;) {
            const QList<Book> batch = BookRepository::liveBatchAfter(c, lastId);
            if (batch.isEmpty())
                break;
            lastId = batch.last().id;
            // Holds one page at a time and is written and flushed before the next is read, so
            // memory does not grow with the library.
            QByteArray bytes;
            for (const Book &book : batch) {
                bytes += book.toJson().dump().c_str();
                bytes += dumpJson(BookSyncStore::details(c, book)).c_str();
                for (const BookMovement &event : MovementService::forBook(c, book.uuid))
                    bytes += dumpJson(event.record()).c_str();
                bytes += '\n';
                ++n;
            }
            out.write(bytes);
            out.flush();
        }
    });
    return n;
}

// Each iteration writes the report and then runs the bare loop on the same library, into a fresh
// directory. The two times are summed over the iterations, while the stall is the single longest
// one.
void BM_AllFieldsReportAgainstBareLoop(benchmark::State &state)
{
    const bool html = state.range(0) != 0;
    Library &lib = library();
    const ExportService service;
    double reportSeconds = 0, bareSeconds = 0, longestStallMs = 0;
    for (auto _ : state) {
        test::TempDir out;
        {
            // The interface thread's turns while the report runs.
            QElapsedTimer sinceTurn;
            // The inner block ends the timer's life before the bare loop starts, so the stall
            // covers the report alone.
            sinceTurn.start();
            QTimer tick;
            tick.setInterval(5);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                // restart() gives the milliseconds since the last turn and starts counting again:
                // ticks at 5, 10 and 52 ms give gaps of 5, 5 and 42, and 42 is kept. The timer's
                // own 5 ms is part of each gap, so even an idle loop does not show 0.
                longestStallMs = std::max(longestStallMs, double(sinceTurn.restart()));
            });
            tick.start();
            const auto start = Clock::now();
            const int written = runTask(service.writeDatabaseReport(lib.db, out.file(QStringLiteral("r")),
                                                                    ExportService::fieldNames(), [] { return true; },
                                                                    html, InventoryReportScope::all, std::nullopt),
                                        std::chrono::minutes(10));
            reportSeconds += std::chrono::duration<double>(Clock::now() - start).count();
            benchmark::DoNotOptimize(written);
        }
        {
            // The clock starts before the work is handed to the database, so waiting for it to be
            // taken up counts, as it does for the report.
            const auto start = Clock::now();
            const QString file = out.file(QStringLiteral("bare"));
            const int written = runTask(
                toTask(lib.db->run([](Connection &c, const QString &path) { return bareLoop(c, path); }, file)),
                std::chrono::minutes(10));
            benchmark::DoNotOptimize(written);
            bareSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    state.counters["report_s"] = reportSeconds / double(state.iterations());
    state.counters["bare_loop_s"] = bareSeconds / double(state.iterations());
    // Taken from the totals, not as a mean of ratios: 12 s against 8 s gives 1.5. Without any bare
    // time it is 0 rather than a division by zero.
    state.counters["ratio"] = bareSeconds > 0 ? reportSeconds / bareSeconds : 0;
    state.counters["longest_stall_ms"] = longestStallMs;
    state.counters["peak_rss_mb"] = peakMb();
}
// Argument 0 runs the CSV report and 1 the HTML one, two iterations each. Wall-clock time is used
// because the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_AllFieldsReportAgainstBareLoop)
    ->ArgName("html")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace
