// Speed of the CSV import: on a 20 MiB export of about 70,000 rows into an
// empty library, the whole road (read, header, preview, import) in rows per
// second with the peak memory against the file's size and the growth of
// memory between the early and late batches; and 50,000 of those rows into
// a library of 100,000 copies, the whole road and the import beside a bare
// loop of the statements its rows need (see BM_ImportIntoALargeLibrary).

#include "data/books/book_repository.h"
#include "data/books/series_parser.h"
#include "data/books/shelf_facts.h"
#include "data/books/shelf_query_service.h"
#include "data/db/app_database.h"
#include "data/imports/import_service.h"
#include "data/models/isbn.h"
#include "support/bench_library.h"
#include "support/async.h"
#include "support/goodreads_export.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDateTime>
#include <QFile>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

constexpr int kImportRows = 50'000;
constexpr int kLibraryCopies = 100'000;

// The 50,000-row export, written once.
const Fixture &smallerExport()
{
    static const Fixture made = [] {
        Fixture out;
        out.rows = kImportRows;
        bench::saveExport(out, bench::goodreadsExportOf(out.rows));
        return out;
    }();
    return made;
}

// A library of 100,000 generated copies, written once; each run imports
// into a copy of the file.
const QString &fullLibrary()
{
    static test::TempDir dir;
    static const QString file = [] {
        const QString path = dir.file(QStringLiteral("library.sqlite"));
        test::runTask(bench::writePlainLibrary(path, kLibraryCopies), std::chrono::minutes(30));
        // A library the application has had open: its shelf facts made and
        // current, their triggers in the file.
        AppDatabase db(path);
        test::runTask(toTask(db.run([](Connection &c) { ShelfFacts::refresh(c); })), std::chrono::minutes(30));
        test::runTask(toTask(db.close()), std::chrono::minutes(5));
        return path;
    }();
    return file;
}

std::shared_ptr<BookRepository> copyOfFullLibrary(const test::TempDir &dir)
{
    const QString file = dir.file(QStringLiteral("library.sqlite"));
    if (!QFile::copy(fullLibrary(), file))
        std::abort();
    return repositoryOn(file);
}

// What an open shelf has done before the import starts: its search texts
// are read (so the import keeps them in step, as on screen).
void asTheShelfLeavesIt(AppDatabase &db)
{
    const auto statements = ShelfQueryService::build(ShelfQuery({.search = QStringLiteral("zz")}));
    test::runTask(toTask(db.run([statements](Connection &c) {
                      return ShelfQueryService::page(c, statements, QDateTime::currentMSecsSinceEpoch()).total();
                  })),
                  std::chrono::minutes(5));
}

// The rows the import writes for the export, as the preview hands them on,
// and the digest its resume record is kept under.
struct PreviewedRows {
    QList<ImportedBookRow> rows;
    QString digest;
};

PreviewedRows previewedRows(const Fixture &f)
{
    const QString text = ImportService::readFile(f.file);
    const ImportPreview preview = ImportService::preview(text, ImportService::suggestMapping(text));
    PreviewedRows previewed{.digest = preview.digest()};
    for (const ParsedBook &b : preview.books())
        previewed.rows.append(ImportedBookRow{.title = b.title, .list = b.list, .authors = b.author,
                                              .categories = b.categories, .isbn = b.isbn13, .status = b.status,
                                              .rating = b.rating, .coverUrl = b.coverUrl, .notes = b.notes,
                                              .publisher = b.publisher, .publishedDate = b.published,
                                              .pageCount = b.pageCount});
    return previewed;
}

// The statements the rows need, and nothing else, in transactions of 100
// with the resume record: the job read, the legacy index repair, per row
// the two duplicate look-ups (for an ISBN), the copy, its local state and
// its queued change (the whole synced record), then the job's upsert. Each
// statement prepared once per transaction. The seconds it took.
double bareLoop(AppDatabase &db, const QList<ImportedBookRow> &rows, const QString &digest)
{
    const auto start = Clock::now();
    for (qsizetype from = 0; from < rows.size(); from += 100) {
        auto job = [](Connection &c, const QList<ImportedBookRow> &all, qsizetype first, const QString &key) {
            c.query("SELECT next_row,result FROM import_jobs WHERE digest=?", key).step();
            BookRepository::repairLegacyIsbnIndex(c);
            Statement byState = c.prepare("SELECT b.uuid FROM books b JOIN book_local_state s ON s.uuid=b.uuid "
                                          "WHERE s.canonical_isbn=? AND b.deleted=0 ORDER BY b.id LIMIT 1");
            Statement byIsbn = c.prepare("SELECT 1 FROM books WHERE isbn = ? AND deleted = 0 LIMIT 1");
            Statement book = c.prepare(
                "INSERT INTO books(uuid,isbn,title,authors,publisher,published_date,page_count,categories,cover_url,"
                "list,status,rating,notes,series,series_index,updated_at,dirty) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1)");
            Statement state = c.prepare("INSERT INTO book_local_state(uuid,local_revision,canonical_isbn,"
                                        "original_isbn,protected_fields) VALUES(?,1,?,?,'[]')");
            Statement queued = c.prepare("INSERT INTO sync_outbox(mutation_id,uuid,base_revision,patch,base_record) "
                                         "VALUES(?,?,0,?,'{}')");
            const qsizetype end = std::min<qsizetype>(first + 100, all.size());
            qint64 added = 0;
            for (qsizetype i = first; i < end; ++i) {
                const ImportedBookRow &r = all[i];
                const std::optional<QString> canonical = canonicalIsbn13(r.isbn);
                bool duplicate = false;
                for (Statement *lookup : {&byState, &byIsbn}) {
                    if (!canonical || duplicate)
                        break;
                    lookup->reset();
                    lookup->bind(1, *canonical);
                    duplicate = lookup->step();
                    lookup->reset();
                }
                if (duplicate)
                    continue;
                const SeriesParse series = parseSeriesFromTitle(r.title);
                const QString uuid = uuidV4();
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                book.reset();
                book.bindAll(uuid, r.isbn, r.title, r.authors.value_or(QString()), r.publisher, r.publishedDate,
                             r.pageCount, r.categories.value_or(QString()), r.coverUrl, qint64(r.list),
                             qint64(r.status), r.rating, r.notes, series.series, series.number, now);
                book.run();
                state.reset();
                state.bindAll(uuid, canonical, r.isbn);
                state.run();
                const auto text = [](const std::optional<QString> &v) { return v ? Json(toStd(*v)) : Json(nullptr); };
                Json patch = Json::object();
                patch["isbn"] = text(r.isbn);
                patch["title"] = toStd(r.title);
                patch["authors"] = toStd(r.authors.value_or(QString()));
                patch["description"] = nullptr;
                patch["publisher"] = text(r.publisher);
                patch["publishedDate"] = text(r.publishedDate);
                patch["pageCount"] = r.pageCount ? Json(*r.pageCount) : Json(nullptr);
                patch["categories"] = toStd(r.categories.value_or(QString()));
                patch["coverUrl"] = text(r.coverUrl);
                patch["series"] = text(series.series);
                patch["seriesIndex"] = series.number ? Json(*series.number) : Json(nullptr);
                patch["targetPrice"] = nullptr;
                patch["ownershipState"] = "active";
                patch["acquiredAt"] = nullptr;
                patch["readingStartedAt"] = nullptr;
                patch["readingFinishedAt"] = nullptr;
                patch["list"] = int(r.list);
                patch["status"] = int(r.status);
                patch["rating"] = r.rating ? Json(*r.rating) : Json(nullptr);
                patch["notes"] = text(r.notes);
                patch["deleted"] = false;
                patch["manualValue"] = nullptr;
                queued.reset();
                queued.bindAll(uuidV4(), uuid, dumpJson(patch));
                queued.run();
                ++added;
            }
            c.execute("INSERT INTO import_jobs(digest,next_row,result) VALUES(?,?,?) ON CONFLICT(digest) DO UPDATE "
                      "SET next_row=excluded.next_row,result=excluded.result",
                      key, qint64(end), dumpJson(Json{{"added", added}, {"skipped", 0}, {"failed", 0}}));
            c.markChanged(QStringLiteral("books"));
        };
        test::runTask(toTask(db.transaction(job, rows, from, digest)), std::chrono::minutes(1));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 50,000 export rows into a library of 100,000 copies, the two sides taking
// turns on copies of the same file with the same journal: the whole road
// from the file to the last batch (read, header, mapping, preview, import)
// in rows per second, and the import itself against the bare loop of the
// statements its rows need, as a ratio.
void BM_ImportIntoALargeLibrary(benchmark::State &state)
{
    const Fixture &f = smallerExport();
    fullLibrary();
    const PreviewedRows previewed = previewedRows(f);
    const QList<ImportedBookRow> &rows = previewed.rows;
    const QString &digest = previewed.digest;
    double wholeSeconds = 0, importSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        QString importJournal, bareJournal;
        {
            test::TempDir dir;
            auto repository = copyOfFullLibrary(dir);
            test::runTask(openSchema(repository.get()), std::chrono::minutes(5));
            asTheShelfLeavesIt(repository->database());
            importJournal = journalOf(repository->database());
            const auto start = Clock::now();
            QString text = ImportService::readFile(f.file);
            const QStringList header = ImportService::columns(text);
            const ImportPreview preview = ImportService::preview(text, ImportService::suggestMapping(text));
            text = QString();
            benchmark::DoNotOptimize(header);
            ImportService service(repository);
            const auto importing = Clock::now();
            const ImportResult result =
                test::runTask(service.importPreview(preview, {}, [] { return false; }), std::chrono::minutes(10));
            const auto end = Clock::now();
            wholeSeconds += std::chrono::duration<double>(end - start).count();
            importSeconds += std::chrono::duration<double>(end - importing).count();
            if (result.added + result.skipped != rows.size()) {
                state.SkipWithError("not every row was imported");
                return;
            }
        }
        {
            test::TempDir dir;
            auto repository = copyOfFullLibrary(dir);
            test::runTask(openSchema(repository.get()), std::chrono::minutes(5));
            bareJournal = journalOf(repository->database());
            bareSeconds += bareLoop(repository->database(), rows, digest);
        }
        if (importJournal != bareJournal) {
            state.SkipWithError("the import and the bare loop ran in different journals");
            return;
        }
    }
    const double n = double(state.iterations());
    state.counters["rows"] = double(f.rows);
    state.counters["copies_before"] = kLibraryCopies;
    state.counters["whole_s"] = wholeSeconds / n;
    state.counters["whole_rows_per_s"] = wholeSeconds > 0 ? double(f.rows) * n / wholeSeconds : 0;
    state.counters["import_s"] = importSeconds / n;
    state.counters["bare_loop_s"] = bareSeconds / n;
    state.counters["bare_over_import"] = importSeconds > 0 ? bareSeconds / importSeconds : 0;
}
BENCHMARK(BM_ImportIntoALargeLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Where the import's time goes, for the part beyond the bare loop: one
// import of the same 50,000 rows with SQLite timing every statement on the
// database's connection (its own cost, about a microsecond a statement,
// lands on the import), split into the commits, the copy's INSERT with its
// triggers, the rest of the row's statements and everything outside SQLite
// (building the rows, the interface thread's turns between batches); and the
// bare loop twice, with the schema's indexes of books and with only the two
// its look-ups read, for what keeping the shelf's, the series', the stats'
// and the covers' indexes costs a write.
struct StatementTimes {
    std::mutex lock;
    std::map<std::string, double> seconds;
    std::map<std::string, qint64> runs;
};

int timeStatement(unsigned type, void *context, void *statement, void *nanos)
{
    if (type != SQLITE_TRACE_PROFILE)
        return 0;
    auto *times = static_cast<StatementTimes *>(context);
    const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
    std::string kind = sql ? std::string(sql).substr(0, 48) : std::string("?");
    const auto upper = [&](const char *prefix) { return kind.rfind(prefix, 0) == 0; };
    if (upper("COMMIT") || upper("BEGIN") || upper("RELEASE") || upper("SAVEPOINT") || upper("ROLLBACK"))
        kind = "transaction: " + kind.substr(0, kind.find(' '));
    std::lock_guard<std::mutex> held(times->lock);
    times->seconds[kind] += double(*static_cast<sqlite3_int64 *>(nanos)) / 1e9;
    ++times->runs[kind];
    return 0;
}

void BM_ImportTimeSplit(benchmark::State &state)
{
    const Fixture &f = smallerExport();
    fullLibrary();
    const PreviewedRows previewed = previewedRows(f);
    const QList<ImportedBookRow> &rows = previewed.rows;
    const QString &digest = previewed.digest;
    for (auto _ : state) {
        StatementTimes times;
        double importSeconds = 0, bareSeconds = 0, bareLeanSeconds = 0;
        {
            test::TempDir dir;
            auto repository = copyOfFullLibrary(dir);
            test::runTask(openSchema(repository.get()), std::chrono::minutes(5));
            asTheShelfLeavesIt(repository->database());
            const QString text = ImportService::readFile(f.file);
            const ImportPreview preview = ImportService::preview(text, ImportService::suggestMapping(text));
            test::runTask(toTask(repository->database().run([&times](Connection &c) {
                              sqlite3_trace_v2(c.handle(), SQLITE_TRACE_PROFILE, timeStatement, &times);
                          })),
                          std::chrono::minutes(1));
            ImportService service(repository);
            const auto start = Clock::now();
            test::runTask(service.importPreview(preview, {}, [] { return false; }), std::chrono::minutes(10));
            importSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            test::runTask(toTask(repository->database().run(
                              [](Connection &c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); })),
                          std::chrono::minutes(1));
        }
        {
            test::TempDir dir;
            auto repository = copyOfFullLibrary(dir);
            test::runTask(openSchema(repository.get()), std::chrono::minutes(5));
            bareSeconds = bareLoop(repository->database(), rows, digest);
        }
        {
            test::TempDir dir;
            auto repository = copyOfFullLibrary(dir);
            test::runTask(openSchema(repository.get()), std::chrono::minutes(5));
            test::runTask(toTask(repository->database().run([](Connection &c) {
                              std::vector<std::string> names;
                              Statement all = c.query("SELECT name FROM sqlite_master WHERE type='index' AND "
                                                      "tbl_name='books' AND sql IS NOT NULL AND name NOT IN "
                                                      "('books_copy_uuid','books_isbn')");
                              while (all.step())
                                  names.push_back(all.text(0).toStdString());
                              for (const std::string &name : names)
                                  c.execute("DROP INDEX " + name);
                          })),
                          std::chrono::minutes(5));
            bareLeanSeconds = bareLoop(repository->database(), rows, digest);
        }
        double inSqlite = 0, commits = 0, bookInserts = 0;
        for (const auto &[kind, seconds] : times.seconds) {
            inSqlite += seconds;
            if (kind.rfind("transaction: COMMIT", 0) == 0)
                commits += seconds;
            else if (kind.rfind("INSERT INTO books(", 0) == 0 || kind.rfind("INSERT INTO books (", 0) == 0)
                bookInserts += seconds;
        }
        std::vector<std::pair<double, std::string>> slowest;
        for (const auto &[kind, seconds] : times.seconds)
            slowest.emplace_back(seconds, kind);
        std::sort(slowest.rbegin(), slowest.rend());
        for (std::size_t i = 0; i < slowest.size() && i < 12; ++i)
            std::fprintf(stderr, "%8.3f s %7lld  %s\n", slowest[i].first,
                         static_cast<long long>(times.runs[slowest[i].second]), slowest[i].second.c_str());
        state.counters["import_s"] = importSeconds;
        state.counters["sqlite_s"] = inSqlite;
        state.counters["commit_s"] = commits;
        state.counters["books_insert_s"] = bookInserts;
        state.counters["other_statements_s"] = inSqlite - commits - bookInserts;
        state.counters["outside_sqlite_s"] = importSeconds - inSqlite;
        state.counters["bare_s"] = bareSeconds;
        state.counters["bare_two_indexes_s"] = bareLeanSeconds;
    }
}
BENCHMARK(BM_ImportTimeSplit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
