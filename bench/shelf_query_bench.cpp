// Shelf pages (100 rows and the total) on a generated 100,000-copy library:
// each sort, a search, each text filter and switch, a deep offset. Each
// repetition of a case runs it three ways back to back, their order
// rotating, so that all three meet the same load on a busy machine: through
// the watch stream (worker hop, one transaction job, rows mapped to Book),
// the page job alone timed on the worker, and bare (the same SQL text and
// values straight through sqlite3 on its own connection, columns read, no
// mapping). Every run must give the bare run's total and ids; a failing bare
// statement fails the case. Counters: the medians watch_ms, job_ms and
// bare_ms and the median of the repetitions' watch/bare ratios. Target:
// every watch case under 30 ms median and within 1.3 times its bare run.
// Searches (two letters, a common word, a rare one) beside a page change on
// the same library, at 100,000 copies and, with VELTRANE_BENCH_LARGE=1, at
// 1,000,000 (target: each within 1.5 times the page change, and at a
// million within twice the same search at 100,000); a search while the
// facts' one-time build runs (target: within 3 times a page change).
// Also getSelected of 10,000 ids (target under 100 ms), and the resident
// memory before and after the facts of the whole library are worked out
// anew (target: the refresh's page cache handed back).

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/books/book_repository.h"
#include "data/books/shelf_facts.h"
#include "data/books/shelf_query_service.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

using namespace veltrane;

namespace {

constexpr int kCopies = 100'000;
constexpr int kRepetitions = 21;

// Indexes measured for the shelf queries; VELTRANE_BENCH_EXTRA_INDEXES=1
// adds them to the generated file. Each serves one order of the page (the
// first also the counts, covering the columns the plain filters read; the
// explicit id keeps the id tie-break in index order), so a page reads 100
// rows instead of sorting the whole shelf.
constexpr const char *kProposedIndexes =
    "CREATE INDEX IF NOT EXISTS books_shelf_added ON books(list, created_at DESC, id, ownership_state, status, "
    "rating, deleted, authors, categories) WHERE deleted=0;"
    "CREATE INDEX IF NOT EXISTS books_shelf_title ON books(list, ownership_state, title COLLATE NOCASE) "
    "WHERE deleted=0;"
    "CREATE INDEX IF NOT EXISTS books_shelf_author ON books(list, ownership_state, authors COLLATE NOCASE) "
    "WHERE deleted=0;"
    "CREATE INDEX IF NOT EXISTS books_shelf_rating ON books(list, ownership_state, rating DESC) WHERE deleted=0;"
    "CREATE INDEX IF NOT EXISTS books_shelf_no_cover ON books(list, created_at DESC, id, ownership_state, deleted, "
    "cover_url, local_cover_path, uuid) WHERE deleted=0 AND COALESCE(cover_url,'')='' AND "
    "COALESCE(local_cover_path,'')='';";

struct Library;
Library &library();

struct Library {
    int copies = kCopies;
    QTemporaryDir dir;
    QString file;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<BookRepository> repo;
    test::GeneratedLibrary generated;
    sqlite3 *bare = nullptr;
    qint64 libraryTotal = 0;

    explicit Library(int size = kCopies) : copies(size)
    {
        // VELTRANE_BENCH_LIBRARY names a file to keep the generated library
        // in (and to reuse on the next run), for looking at plans by hand;
        // other sizes than 100,000 go beside it, their size appended.
        QString kept = qEnvironmentVariable("VELTRANE_BENCH_LIBRARY");
        if (!kept.isEmpty() && copies != kCopies)
            kept += QStringLiteral(".%1").arg(copies);
        file = kept.isEmpty() ? dir.filePath(QStringLiteral("library.sqlite")) : kept;
        const bool reuse = !kept.isEmpty() && QFileInfo::exists(kept);
        // Larger libraries are the generated 100,000 copies repeated (new
        // uuids, their records and local states along): the generator
        // would take many minutes for a million.
        const bool repeated = copies > kCopies && copies % kCopies == 0;
        if (repeated && !(reuse && holds(file, copies))) {
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(file + suffix);
            auto copy = library().db->run([](Connection &c, const QString &to) { c.execute("VACUUM INTO ?", to); },
                                          file);
            test::runTask([](QFuture<void> f) -> QCoro::Task<void> { co_await f; }(copy), std::chrono::minutes(10));
        }
        db = std::make_unique<AppDatabase>(file);
        repo = std::make_unique<BookRepository>(*db);
        // Generating 100,000 copies takes more than a minute on a busy machine.
        generated = repeated ? test::runTask(coRepeat(db.get(), copies), std::chrono::minutes(60))
                             : test::runTask(coGenerate(db.get(), reuse, copies), std::chrono::minutes(60));
        libraryTotal = test::runTask(coCount(db.get()));
        sqlite3_open_v2(file.toUtf8().constData(), &bare, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(bare, 5000);
    }
    ~Library() { sqlite3_close(bare); }

    static QCoro::Task<test::GeneratedLibrary> coGenerate(AppDatabase *db, bool reuse, int copies)
    {
        auto job = db->run([reuse, copies](Connection &c) {
            test::LibraryProfile profile;
            profile.copies = copies;
            // A kept file is reused only when it holds a whole library (a run
            // stopped while generating leaves a partial one behind).
            const bool whole = reuse && c.queryInt64("SELECT COUNT(*) FROM books").value_or(0) == copies;
            test::GeneratedLibrary out =
                whole ? test::describeLibrary(profile) : test::generateLibrary(c, profile);
            if (qEnvironmentVariableIsSet("VELTRANE_BENCH_EXTRA_INDEXES"))
                c.exec(kProposedIndexes);
            // No ANALYZE: a library file of the application has no statistics.
            return out;
        });
        co_return co_await job;
    }
    // True when the file holds `copies` copies.
    static bool holds(const QString &file, int copies)
    {
        sqlite3 *c = nullptr;
        qint64 count = -1;
        if (sqlite3_open_v2(file.toUtf8().constData(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM books", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                count = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(c);
        return count == copies;
    }
    // The copy of the 100,000 copies made whole: the rest of the copies.
    static QCoro::Task<test::GeneratedLibrary> coRepeat(AppDatabase *db, int copies)
    {
        auto job = db->transaction([copies](Connection &c) {
            if (c.queryInt64("SELECT COUNT(*) FROM books").value_or(0) != copies) {
                const auto columnsOf = [&](const char *table) {
                    std::string columns;
                    Statement info = c.query(std::string("SELECT name FROM pragma_table_info('") + table +
                                             "') WHERE name NOT IN ('id','uuid')");
                    while (info.step())
                        columns += "," + info.utf8(0);
                    return columns;
                };
                const std::string books = columnsOf("books");
                const std::string records = columnsOf("book_extensions");
                const std::string local = columnsOf("book_local_state");
                for (int k = 1; k < copies / kCopies; ++k) {
                    c.execute("INSERT INTO books(uuid" + books + ") SELECT uuid||'-'||?" + books +
                                  " FROM books WHERE id<=?",
                              k, kCopies);
                    c.execute("INSERT INTO book_extensions(uuid" + records + ") SELECT e.uuid||'-'||?" + records +
                                  " FROM book_extensions e JOIN books b ON b.uuid=e.uuid WHERE b.id<=?",
                              k, kCopies);
                    c.execute("INSERT INTO book_local_state(uuid" + local + ") SELECT l.uuid||'-'||?" + local +
                                  " FROM book_local_state l JOIN books b ON b.uuid=l.uuid WHERE b.id<=?",
                              k, kCopies);
                }
            }
            test::LibraryProfile profile;
            profile.copies = kCopies;
            return test::describeLibrary(profile);
        });
        co_return co_await job;
    }
    static QCoro::Task<qint64> coCount(AppDatabase *db)
    {
        auto job = db->run([](Connection &c) {
            return *c.queryInt64("SELECT COUNT(*) FROM books WHERE deleted=0 AND list=0 AND ownership_state=0");
        });
        co_return co_await job;
    }
};

std::unique_ptr<Library> g_library;

std::map<int, std::unique_ptr<Library>> g_sized;

Library &library()
{
    if (!g_library)
        g_library = std::make_unique<Library>();
    return *g_library;
}

// A library of another size, generated on first use.
Library &library(int copies)
{
    if (copies == kCopies)
        return library();
    auto &lib = g_sized[copies];
    if (!lib)
        lib = std::make_unique<Library>(copies);
    return *lib;
}

ShelfQuery queryFor(const std::string &name)
{
    const test::GeneratedLibrary &g = library().generated;
    ShelfQuery::Fields f;
    if (name == "sort:titleAsc")
        f.sort = QStringLiteral("titleAsc");
    else if (name == "sort:authorAsc")
        f.sort = QStringLiteral("authorAsc");
    else if (name == "sort:ratingDesc")
        f.sort = QStringLiteral("ratingDesc");
    else if (name == "search:word")
        f.search = g.commonWord;
    else if (name == "search:isbn")
        f.search = g.hyphenatedIsbn;
    else if (name == "filter:author")
        f.author = g.commonAuthorPart;
    else if (name == "filter:genre")
        f.genre = g.genre;
    else if (name == "filter:shelfName")
        f.shelfName = g.shelfName;
    else if (name == "filter:physicalLocation")
        f.physicalLocation = g.physicalLocation;
    else if (name == "filter:tag")
        f.tag = g.tag;
    else if (name == "filter:statuses")
        f.statuses = {ReadingStatus::read};
    else if (name == "switch:unvalued")
        f.unvalued = true;
    else if (name == "switch:noCover")
        f.noCover = true;
    else if (name == "switch:loaned")
        f.loaned = true;
    else if (name == "switch:unrated")
        f.unrated = true;
    else if (name == "switch:includeLoaned")
        f.includeLoaned = true;
    else if (name == "offset:99900")
        f.offset = 99'900;
    else if (name == "offset:lastPage")
        f.offset = library().libraryTotal - 100;
    return ShelfQuery(f);
}

const char *const kCases[] = {
    "sort:dateAdded",    "sort:titleAsc",    "sort:authorAsc",          "sort:ratingDesc",
    "search:word",       "search:isbn",      "filter:author",           "filter:genre",
    "filter:shelfName",  "filter:physicalLocation", "filter:tag",       "filter:statuses",
    "switch:unvalued",   "switch:noCover",   "switch:loaned",           "switch:unrated",
    "switch:includeLoaned", "offset:99900",  "offset:lastPage",
};

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What one run of a case gave: the total, the page's ids in order, and its
// time.
struct Outcome {
    qint64 total = -1;
    std::vector<qint64> ids;
    double ms = 0;
};

// Through the watch stream: the worker hop, one transaction job, rows
// mapped to Book, the result back on this thread.
Outcome watchOnce(const ShelfQuery &query, Library &lib = library())
{
    Outcome out;
    std::exception_ptr error;
    QEventLoop loop;
    QObject context;
    const auto start = Clock::now();
    lib.repo->watchShelfPage(query).listen(
        &context,
        [&](const ShelfPage &page) {
            out.ms = msSince(start);
            out.total = page.total();
            for (const Book &b : page.books())
                out.ids.push_back(b.id);
            loop.quit();
        },
        [&](std::exception_ptr e) {
            error = e;
            loop.quit();
        });
    loop.exec();
    if (error)
        std::rethrow_exception(error);
    return out;
}

// The page computation alone, timed on the worker inside its job: the watch
// less the hop between the threads.
Outcome jobOnce(const ShelfQueryService::Statements &statements, Library &lib = library())
{
    auto job = lib.db->run(
        [](Connection &c, const ShelfQueryService::Statements &st) {
            const auto start = Clock::now();
            const ShelfPage page = ShelfQueryService::page(c, st, QDateTime::currentMSecsSinceEpoch());
            Outcome out;
            out.ms = msSince(start);
            out.total = page.total();
            for (const Book &b : page.books())
                out.ids.push_back(b.id);
            return out;
        },
        statements);
    // The direct reading of a million copies takes minutes.
    return test::runTask([](QFuture<Outcome> f) -> QCoro::Task<Outcome> { co_return co_await f; }(job),
                         std::chrono::minutes(10));
}

// The same statements straight through sqlite3 on a connection of its own,
// every return code checked, columns read but not mapped.
class Bare {
public:
    explicit Bare(const ShelfQueryService::Statements &statements) : m_statements(statements)
    {
        exec("CREATE TEMP TABLE IF NOT EXISTS shelf_matches(id INTEGER PRIMARY KEY)");
        m_matches = prepared("SELECT COUNT(*) FROM temp.shelf_matches");
    }
    ~Bare()
    {
        for (auto &[sql, stmt] : m_cache)
            sqlite3_finalize(stmt);
    }
    Bare(const Bare &) = delete;
    Bare &operator=(const Bare &) = delete;

    bool hasCopyIndex()
    {
        sqlite3_stmt *s = prepared(std::string("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' "
                                               "AND name='") + ShelfQueryService::kCopyIndex + "')");
        const bool found = stepRow(s) && sqlite3_column_int64(s, 0) != 0;
        check(sqlite3_reset(s), "reset");
        return found;
    }

    Outcome once()
    {
        const auto start = Clock::now();
        Outcome out;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        exec("BEGIN IMMEDIATE");
        try {
            // A search fills its matches first and picks its form by their
            // number, as the service does.
            const std::string *countSql = &m_statements.count;
            const std::string *pageSql = &m_statements.page;
            if (!m_statements.matchSteps.empty()) {
                exec("DELETE FROM temp.shelf_matches");
                for (const auto &step : m_statements.matchSteps) {
                    sqlite3_stmt *fill = prepared(step.sql);
                    bindAll(fill, step.values);
                    while (stepRow(fill)) {
                    }
                    check(sqlite3_reset(fill), "reset");
                }
                if (!stepRow(m_matches))
                    throw std::runtime_error("no count of the matches");
                const qint64 found = sqlite3_column_int64(m_matches, 0);
                check(sqlite3_reset(m_matches), "reset");
                if (!m_statements.countFromCopyIndex.empty() && found <= ShelfQueryService::kCountFromCopyIndexUpTo &&
                    hasCopyIndex())
                    countSql = &m_statements.countFromCopyIndex;
                else if (found <= ShelfQueryService::kCountFromMatchesUpTo)
                    countSql = &m_statements.countFromMatches;
                if (found <= ShelfQueryService::kPageFromMatchesUpTo)
                    pageSql = &m_statements.pageFromMatches;
            }
            sqlite3_stmt *count = prepared(*countSql);
            bindAll(count, m_statements.countValues(now));
            if (!stepRow(count))
                throw std::runtime_error("the count gave no row");
            out.total = sqlite3_column_int64(count, 0);
            check(sqlite3_reset(count), "reset");
            sqlite3_stmt *page = prepared(*pageSql);
            bindAll(page, m_statements.pageValues(now));
            const int columns = sqlite3_column_count(page);
            int idColumn = -1;
            for (int i = 0; i < columns; ++i)
                if (std::string_view(sqlite3_column_name(page, i)) == "id")
                    idColumn = i;
            if (idColumn < 0)
                throw std::runtime_error("the page has no id column");
            while (stepRow(page)) {
                for (int i = 0; i < columns; ++i) {
                    if (sqlite3_column_type(page, i) == SQLITE_TEXT)
                        benchmark::DoNotOptimize(sqlite3_column_text(page, i));
                    else
                        benchmark::DoNotOptimize(sqlite3_column_int64(page, i));
                }
                out.ids.push_back(sqlite3_column_int64(page, idColumn));
            }
            check(sqlite3_reset(page), "reset");
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(library().bare, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        out.ms = msSince(start);
        return out;
    }

private:
    static void check(int rc, const char *what)
    {
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("bare ") + what + ": " + sqlite3_errmsg(library().bare));
    }
    static bool stepRow(sqlite3_stmt *stmt)
    {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(std::string("bare step: ") + sqlite3_errmsg(library().bare));
    }
    static void exec(const char *sql) { check(sqlite3_exec(library().bare, sql, nullptr, nullptr, nullptr), sql); }
    static void bindAll(sqlite3_stmt *stmt, const std::vector<SqlValue> &values)
    {
        check(sqlite3_clear_bindings(stmt), "clear bindings");
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int at = int(i) + 1;
            const SqlValue &v = values[i];
            int rc;
            if (const auto *n = std::get_if<qint64>(&v))
                rc = sqlite3_bind_int64(stmt, at, *n);
            else if (const auto *d = std::get_if<double>(&v))
                rc = sqlite3_bind_double(stmt, at, *d);
            else if (const auto *text = std::get_if<QString>(&v)) {
                const QByteArray utf8 = text->toUtf8();
                rc = sqlite3_bind_text(stmt, at, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            } else
                rc = sqlite3_bind_null(stmt, at);
            check(rc, "bind");
        }
    }
    // Prepared once, as the connection's statement cache does.
    sqlite3_stmt *prepared(const std::string &sql)
    {
        sqlite3_stmt *&stmt = m_cache[sql];
        if (!stmt)
            check(sqlite3_prepare_v3(library().bare, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr),
                  "prepare");
        return stmt;
    }

    const ShelfQueryService::Statements &m_statements;
    std::map<std::string, sqlite3_stmt *> m_cache;
    sqlite3_stmt *m_matches = nullptr;
};

// One case: each repetition runs the watch, the job alone and the bare
// statements back to back (their order rotating), so that all three meet the
// same load; the ratio is the median of the repetitions' watch/bare ratios.
// Every run must give the bare run's total and ids, or the case fails.
void BM_Shelf(benchmark::State &state, std::string name)
{
    const ShelfQuery query = queryFor(name);
    const ShelfQueryService::Statements statements = ShelfQueryService::build(query);
    std::vector<double> watch, job, bare, ratios;
    Outcome last;
    try {
        Bare direct(statements);
        // Once untimed: the first facts query may work out every copy's facts.
        watchOnce(query);
        // The bare run of a filter reads the stored facts, which the
        // watch's first run brought up to date.
        auto refresh = library().db->run([](Connection &c) { ShelfFacts::refresh(c); });
        test::runTask([](QFuture<void> f) -> QCoro::Task<void> { co_await f; }(refresh));
        // A search's bare run works out every copy's search text by SQL (a
        // second or so): run between the others it would push the texts in
        // memory out of the processor's caches before each of them. It is
        // the reference of the rows, run once; the searches' own figures
        // are the Search cases.
        const bool search = !query.search().isEmpty();
        std::optional<Outcome> once;
        if (search)
            once = direct.once();
        int turn = 0;
        for (auto _ : state) {
            Outcome w, j, b;
            for (int k = 0; k < 3; ++k) {
                switch ((turn + k) % 3) {
                case 0: w = watchOnce(query); break;
                case 1: j = jobOnce(statements); break;
                default: b = once ? *once : direct.once(); break;
                }
            }
            ++turn;
            for (const Outcome *o : {&w, &j})
                if (o->total != b.total || o->ids != b.ids)
                    throw std::runtime_error("the watch and the bare run differ: totals " + std::to_string(o->total) +
                                             " and " + std::to_string(b.total) + ", " +
                                             std::to_string(o->ids.size()) + " and " + std::to_string(b.ids.size()) +
                                             " rows");
            watch.push_back(w.ms);
            job.push_back(j.ms);
            bare.push_back(b.ms);
            ratios.push_back(b.ms > 0 ? w.ms / b.ms : 0);
            state.SetIterationTime(w.ms / 1000.0);
            last = b;
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["watch_ms"] = median(watch);
    state.counters["job_ms"] = median(job);
    state.counters["bare_ms"] = median(bare);
    state.counters["ratio"] = median(ratios);
    state.counters["total"] = double(last.total);
    state.counters["rows"] = double(last.ids.size());
}

void BM_GetSelected10000(benchmark::State &state)
{
    Library &lib = library();
    std::mt19937 rng(7);
    QList<qint64> ids;
    for (int i = 0; i < 10'000; ++i)
        ids << 1 + qint64(rng() % kCopies);
    qsizetype got = 0;
    for (auto _ : state)
        got = test::runTask(lib.repo->getSelected(ids)).size();
    state.counters["copies"] = double(got);
}

// The check that every facts query makes first when the facts are current
// (their definition and whether any copy is stale), alone in a job, timed on
// the worker.
void BM_FactsCheckWhenCurrent(benchmark::State &state)
{
    Library &lib = library();
    watchOnce(queryFor("filter:tag")); // the facts made and current
    for (auto _ : state) {
        auto job = lib.db->run([](Connection &c) {
            const auto start = Clock::now();
            c.transaction([&] { ShelfFacts::refresh(c); });
            return msSince(start);
        });
        const double ms = test::runTask([](QFuture<double> f) -> QCoro::Task<double> { co_return co_await f; }(job));
        state.SetIterationTime(ms / 1000.0);
    }
}

// Resident memory (VmRSS) of this process in MB.
double residentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// The shelf facts of the whole library worked out anew, as the first filter
// after they were made again does it (their tables dropped, as for a file
// of another definition): the filter's page job through the watch, and the
// resident memory of the process just before it and once its page is back,
// side by side in each iteration. Target: the memory after within a few MB
// of the memory before (the refresh's enlarged page cache handed back).
void BM_FactsRebuildMemory(benchmark::State &state)
{
    Library &lib = library();
    watchOnce(queryFor("filter:tag")); // the facts made and current
    std::vector<double> before, after, rebuild;
    for (auto _ : state) {
        auto drop = lib.db->run([](Connection &c) { c.exec("DROP TABLE IF EXISTS book_shelf_facts"); });
        test::runTask([](QFuture<void> f) -> QCoro::Task<void> { co_await f; }(drop));
        before.push_back(residentMb());
        // A query of its own each time, so that no stream already holds it;
        // a filter, since a search is answered from the texts in memory and
        // leaves the facts alone.
        ShelfQuery::Fields fields = queryFor("filter:tag").fields();
        fields.tag += QString(int(before.size()), QLatin1Char(' '));
        const Outcome outcome = watchOnce(ShelfQuery(fields));
        after.push_back(residentMb());
        rebuild.push_back(outcome.ms);
        state.SetIterationTime(outcome.ms / 1000.0);
    }
    state.counters["rss_before_mb"] = median(before);
    state.counters["rss_after_mb"] = median(after);
    std::vector<double> kept;
    for (size_t i = 0; i < before.size(); ++i)
        kept.push_back(after[i] - before[i]);
    state.counters["rss_kept_mb"] = median(kept);
    state.counters["ratio"] = median(before) > 0 ? median(after) / median(before) : 0;
    state.counters["rebuild_ms"] = median(rebuild);
}

// The searches of the issue beside a page change, on one library of
// `copies`: each repetition runs the page job of the shelf's next page
// (newest first, offset 100, 200, ...) and the search's page job back to
// back, their order alternating, both timed on the worker inside their job
// (ShelfQueryService::page, the SQL and the texts in memory, no thread hop).
// Counters: the medians page_ms and search_ms, the median of the
// repetitions' search/page ratios, the matches and the memory the texts
// hold. Before timing, the search's page is checked against the direct
// reading of every copy.
QString searchText(const std::string &name)
{
    if (name == "twoLetters")
        return QStringLiteral("ov");
    if (name == "commonWord")
        return QStringLiteral("river");
    return QStringLiteral("amber lighthouse"); // rareWord
}

qint64 memoryOfTexts(Library &lib)
{
    auto job = lib.db->run([](Connection &c) { return ShelfSearch::memoryBytes(c); });
    return test::runTask([](QFuture<qint64> f) -> QCoro::Task<qint64> { co_return co_await f; }(job));
}

void BM_SearchBesidePage(benchmark::State &state, int copies, std::string name)
{
    std::vector<double> pages, searches, ratios;
    Outcome last;
    try {
        Library &lib = library(copies);
        const ShelfQuery search({.search = searchText(name)});
        const auto statements = ShelfQueryService::build(search);
        // Once untimed: the texts read into memory. Then checked.
        const Outcome first = jobOnce(statements, lib);
        const Outcome direct = jobOnce(ShelfQueryService::build(search, ShelfQueryService::Evaluation::direct), lib);
        if (first.total != direct.total || first.ids != direct.ids)
            throw std::runtime_error("the search and the direct reading differ: totals " +
                                     std::to_string(first.total) + " and " + std::to_string(direct.total));
        int turn = 0;
        for (auto _ : state) {
            const auto pageStatements =
                ShelfQueryService::build(ShelfQuery({.offset = 100 * (1 + turn % 5)}));
            Outcome p, q;
            if (turn % 2) {
                q = jobOnce(statements, lib);
                p = jobOnce(pageStatements, lib);
            } else {
                p = jobOnce(pageStatements, lib);
                q = jobOnce(statements, lib);
            }
            ++turn;
            if (q.total != direct.total || q.ids != direct.ids)
                throw std::runtime_error("a search gave another page");
            pages.push_back(p.ms);
            searches.push_back(q.ms);
            ratios.push_back(p.ms > 0 ? q.ms / p.ms : 0);
            state.SetIterationTime(q.ms / 1000.0);
            last = q;
        }
        state.counters["texts_mb"] = double(memoryOfTexts(lib)) / (1024.0 * 1024.0);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["page_ms"] = median(pages);
    state.counters["search_ms"] = median(searches);
    state.counters["ratio"] = median(ratios);
    state.counters["total"] = double(last.total);
}

// A search while the one-time build of the facts is under way, as after a
// restore or a legacy migration: every copy's facts marked stale and the
// texts in memory forgotten (a library just opened). cold_ms is the first
// search then, in its own job, reading every copy's text; the shelf is
// then watched, which starts the background refresh, and once it is under
// way (the delay and two seconds) searches and page changes alternate
// through the watch stream, each waiting behind at most one refresh step:
// the medians search_ms and page_ms and their ratio. stale_left: copies
// whose facts were still stale at the end (the build was still going on).
void BM_SearchDuringFactsBuild(benchmark::State &state, int copies)
{
    std::vector<double> colds, pages, searches, ratios;
    double staleLeft = 0;
    try {
        Library &lib = library(copies);
        const auto reset = [&] {
            auto job = lib.db->run([](Connection &c) {
                ShelfFacts::refresh(c, 1); // the tables there
                c.exec("UPDATE book_shelf_facts SET stale=1");
                ShelfSearch::forget(c);
            });
            test::runTask([](QFuture<void> f) -> QCoro::Task<void> { co_await f; }(job));
        };
        int round = 0;
        for (auto _ : state) {
            reset();
            const QString word = searchText("commonWord");
            colds.push_back(jobOnce(ShelfQueryService::build(ShelfQuery({.search = word})), lib).ms);
            reset();
            {
                QObject context;
                lib.repo->watchShelfPage(ShelfQuery({.offset = 1000 + round})).listen(&context, [](const ShelfPage &) {});
                test::settleEvents();
                QEventLoop wait;
                QTimer::singleShot(ShelfFacts::kBackgroundDelayMs + 2000, &wait, &QEventLoop::quit);
                wait.exec();
                for (int k = 0; k < 5; ++k) {
                    // Queries of their own, so that no stream holds them.
                    const QString text = word + QString(round * 10 + k + 1, QLatin1Char(' '));
                    const Outcome q = watchOnce(ShelfQuery({.search = text}), lib);
                    const Outcome p = watchOnce(ShelfQuery({.offset = 100 * (round * 10 + k + 1)}), lib);
                    searches.push_back(q.ms);
                    pages.push_back(p.ms);
                    ratios.push_back(p.ms > 0 ? q.ms / p.ms : 0);
                }
                auto stale = lib.db->run([](Connection &c) {
                    return c.queryInt64("SELECT COUNT(*) FROM book_shelf_facts WHERE stale=1").value_or(-1);
                });
                staleLeft = double(
                    test::runTask([](QFuture<qint64> f) -> QCoro::Task<qint64> { co_return co_await f; }(stale)));
            }
            ++round;
            state.SetIterationTime(colds.back() / 1000.0);
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["cold_ms"] = median(colds);
    state.counters["page_ms"] = median(pages);
    state.counters["search_ms"] = median(searches);
    state.counters["ratio"] = median(ratios);
    state.counters["stale_left"] = staleLeft;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (const char *name : kCases) {
        benchmark::RegisterBenchmark((std::string("Shelf/") + name).c_str(), BM_Shelf, std::string(name))
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRepetitions);
    }
    // A million copies take minutes to generate: those cases only when asked.
    std::vector<int> sizes{kCopies};
    if (qEnvironmentVariableIsSet("VELTRANE_BENCH_LARGE"))
        sizes.push_back(1'000'000);
    for (int copies : sizes) {
        for (const char *name : {"twoLetters", "commonWord", "rareWord"})
            benchmark::RegisterBenchmark(("Search/" + std::to_string(copies) + "/" + name).c_str(),
                                         BM_SearchBesidePage, copies, std::string(name))
                ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRepetitions);
        benchmark::RegisterBenchmark(("Search/" + std::to_string(copies) + "/duringFactsBuild").c_str(),
                                     BM_SearchDuringFactsBuild, copies)
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
    }
    benchmark::RegisterBenchmark("Facts/checkWhenCurrent", BM_FactsCheckWhenCurrent)
        ->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
    benchmark::RegisterBenchmark("Facts/rebuildMemory", BM_FactsRebuildMemory)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
    benchmark::RegisterBenchmark("GetSelected/10000", BM_GetSelected10000)
        ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    if (qEnvironmentVariableIsSet("VELTRANE_BENCH_DUMP_SQL")) {
        // The statements of every case, one "name<TAB>count<TAB>page" line
        // each, values inlined for the sqlite3 shell (never used to run).
        library();
        for (const char *name : kCases) {
            const auto st = ShelfQueryService::build(queryFor(name));
            auto inlined = [&](std::string sql, const std::vector<SqlValue> &values) {
                for (const SqlValue &v : values) {
                    const auto at = sql.find('?');
                    const auto *str = std::get_if<QString>(&v);
                    std::string text = str && *str == trimCharacters()
                                           ? std::string("char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,"
                                                         "8195,8196,8197,8198,8199,8200,8201,8202,8232,8233,"
                                                         "8239,8287,12288,65279)")
                                           : sqlValueText(v).toStdString();
                    sql.replace(at, 1, text);
                }
                for (char &ch : sql)
                    ch = ch == '\n' ? ' ' : ch;
                return sql;
            };
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            std::printf("%s\t%s\t%s\n", name, inlined(st.count, st.countValues(now)).c_str(),
                        inlined(st.page, st.pageValues(now)).c_str());
        }
        g_library.reset();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    library(); // generate before the first timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_sized.clear();
    g_library.reset(); // while the application object still exists
    return 0;
}
