// Speed of the CSV import on a 20 MiB export of about 70,000 rows: the whole
// road (read, header, preview, import) in rows per second, and the import
// beside the same books given to BookRepository::importBook by a bare loop
// in transactions of 100 in the same journal, as a ratio. Also the peak
// memory against the file's size and the growth of memory between the early
// and late batches.

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/imports/import_service.h"
#include "support/async.h"
#include "support/goodreads_export.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

double residentMb()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peakMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

using Fixture = bench::GoodreadsExport;

const Fixture &exportFile()
{
    return bench::goodreadsExport();
}

std::shared_ptr<BookRepository> repositoryOn(const QString &file)
{
    auto db = std::make_shared<AppDatabase>(file);
    return std::shared_ptr<BookRepository>(new BookRepository(*db), [db](BookRepository *r) { delete r; });
}

// Opens the file and makes the schema, outside the timing.
QCoro::Task<bool> openSchema(BookRepository *repository)
{
    co_await repository->repairLegacyIsbnIndex();
    co_return true;
}

// Read, header, suggested mapping, preview and import into a new library.
void BM_ImportEndToEnd(benchmark::State &state)
{
    const Fixture &f = exportFile();
    double earlyMb = 0, lateMb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        auto repository = repositoryOn(dir.file(QStringLiteral("library.sqlite")));
        test::runTask(openSchema(repository.get()), std::chrono::minutes(10));
        state.ResumeTiming();

        QString text = ImportService::readFile(f.file);
        const QStringList header = ImportService::columns(text);
        const ColumnMapping mapping = ImportService::suggestMapping(text);
        ImportPreview preview = ImportService::preview(text, mapping);
        text = QString();
        ImportService service(repository);
        const qint64 valid = preview.books().size();
        auto progress = [&](const ImportProgress &p) {
            if (p.nextRow == (valid / 1000) * 100)
                earlyMb = residentMb();
            if (p.nextRow == (valid * 9 / 1000) * 100)
                lateMb = residentMb();
        };
        const ImportResult result =
            test::runTask(service.importPreview(preview, progress, [] { return false; }), std::chrono::minutes(10));
        benchmark::DoNotOptimize(header);
        if (result.added + result.skipped != valid)
            state.SkipWithError("not every row was imported");
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(f.rows), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_mb"] = double(f.bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_mb"] = peakMb();
    state.counters["batch_growth_mb"] = lateMb - earlyMb;
}
BENCHMARK(BM_ImportEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The journal a library runs in, as "mode/synchronous".
QString journalOf(AppDatabase &db)
{
    const auto read = [](Connection &c) {
        return c.queryText("PRAGMA journal_mode").value_or(QString()) + QLatin1Char('/') +
               c.queryText("PRAGMA synchronous").value_or(QString());
    };
    return test::runTask(toTask(db.run(read)), std::chrono::minutes(1));
}

// importBook in transactions of 100 with the legacy index repaired once per
// transaction; the seconds it took.
double bareLoop(AppDatabase &db, const QList<ImportedBookRow> &rows)
{
    const auto start = Clock::now();
    for (qsizetype from = 0; from < rows.size(); from += 100) {
        const QList<ImportedBookRow> batch = rows.mid(from, 100);
        auto job = [](Connection &c, const QList<ImportedBookRow> &books) {
            BookRepository::repairLegacyIsbnIndex(c);
            for (const ImportedBookRow &row : books)
                BookRepository::importBook(c, row, false);
        };
        // Waited on as a task: a finished future posts no event, so
        // a wait for more events would not wake.
        test::runTask(toTask(db.transaction(job, batch)), std::chrono::minutes(1));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The import against a bare loop over the same books, both on libraries as
// the product opens them (the same journal), and the bare loop once more on
// a library switched back to SQLite's default journal and full syncs.
void BM_ImportAgainstBareLoop(benchmark::State &state)
{
    const Fixture &f = exportFile();
    const QString text = ImportService::readFile(f.file);
    const ImportPreview preview = ImportService::preview(text, ImportService::suggestMapping(text));
    QList<ImportedBookRow> rows;
    for (const ParsedBook &b : preview.books())
        rows.append(ImportedBookRow{.title = b.title, .list = b.list, .authors = b.author, .categories = b.categories,
                                    .isbn = b.isbn13, .status = b.status, .rating = b.rating, .coverUrl = b.coverUrl,
                                    .notes = b.notes, .publisher = b.publisher, .publishedDate = b.published,
                                    .pageCount = b.pageCount});
    double importSeconds = 0, bareSeconds = 0, rollbackSeconds = 0;
    for (auto _ : state) {
        QString importJournal, bareJournal;
        {
            test::TempDir dir;
            auto repository = repositoryOn(dir.file(QStringLiteral("library.sqlite")));
            test::runTask(openSchema(repository.get()), std::chrono::minutes(1));
            importJournal = journalOf(repository->database());
            ImportService service(repository);
            const auto start = Clock::now();
            test::runTask(service.importPreview(preview, {}, [] { return false; }), std::chrono::minutes(10));
            importSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
        {
            test::TempDir dir;
            auto repository = repositoryOn(dir.file(QStringLiteral("library.sqlite")));
            test::runTask(openSchema(repository.get()), std::chrono::minutes(1));
            bareJournal = journalOf(repository->database());
            bareSeconds += bareLoop(repository->database(), rows);
        }
        if (importJournal != bareJournal) {
            state.SkipWithError("the import and the bare loop ran in different journals");
            return;
        }
        {
            test::TempDir dir;
            auto repository = repositoryOn(dir.file(QStringLiteral("library.sqlite")));
            AppDatabase &db = repository->database();
            test::runTask(openSchema(repository.get()), std::chrono::minutes(1));
            const auto defaults = [](Connection &c) {
                c.exec("PRAGMA journal_mode=DELETE");
                c.exec("PRAGMA synchronous=FULL");
            };
            test::runTask(toTask(db.run(defaults)), std::chrono::minutes(1));
            rollbackSeconds += bareLoop(db, rows);
        }
    }
    const double n = double(state.iterations());
    state.counters["import_s"] = importSeconds / n;
    state.counters["bare_loop_s"] = bareSeconds / n;
    state.counters["ratio"] = bareSeconds > 0 ? importSeconds / bareSeconds : 0;
    state.counters["bare_rollback_full_s"] = rollbackSeconds / n;
    state.counters["import_rows_per_s"] = importSeconds > 0 ? double(rows.size()) * n / importSeconds : 0;
}
BENCHMARK(BM_ImportAgainstBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
