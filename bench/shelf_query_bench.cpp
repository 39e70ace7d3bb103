// Shelf pages (100 rows and the total) on a generated 100,000-copy library:
// each sort, a search, each text filter and switch, a deep offset. Every case
// runs twice: through the watch stream (worker hop, one transaction job, rows
// mapped to Book) and bare (the same SQL text and values straight through
// sqlite3 on its own connection, columns read, no mapping). Target: every
// watch case under 30 ms median and within 1.3 times its bare run.
// Also getSelected of 10,000 ids (target under 100 ms).
//
// Run with --benchmark_format=json to compute the ratios; each repetition is
// one run, so the reported median is the median of single runs.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/books/book_repository.h"
#include "data/books/shelf_query_service.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>

using namespace veltrane;

namespace {

constexpr int kCopies = 100'000;
constexpr int kRepetitions = 11;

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

struct Library {
    QTemporaryDir dir;
    QString file;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<BookRepository> repo;
    test::GeneratedLibrary generated;
    sqlite3 *bare = nullptr;
    qint64 libraryTotal = 0;

    Library()
    {
        // VELTRANE_BENCH_LIBRARY names a file to keep the generated library
        // in (and to reuse on the next run), for looking at plans by hand.
        const QString kept = qEnvironmentVariable("VELTRANE_BENCH_LIBRARY");
        file = kept.isEmpty() ? dir.filePath(QStringLiteral("library.sqlite")) : kept;
        const bool reuse = !kept.isEmpty() && QFileInfo::exists(kept);
        db = std::make_unique<AppDatabase>(file);
        repo = std::make_unique<BookRepository>(*db);
        generated = test::runTask(coGenerate(db.get(), reuse));
        libraryTotal = test::runTask(coCount(db.get()));
        sqlite3_open_v2(file.toUtf8().constData(), &bare, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(bare, 5000);
    }
    ~Library() { sqlite3_close(bare); }

    static QCoro::Task<test::GeneratedLibrary> coGenerate(AppDatabase *db, bool reuse)
    {
        auto job = db->run([reuse](Connection &c) {
            test::LibraryProfile profile;
            profile.copies = kCopies;
            // A kept file is reused only when it holds a whole library (a run
            // stopped while generating leaves a partial one behind).
            const bool whole = reuse && c.queryInt64("SELECT COUNT(*) FROM books").value_or(0) == kCopies;
            test::GeneratedLibrary out =
                whole ? test::describeLibrary(profile) : test::generateLibrary(c, profile);
            if (qEnvironmentVariableIsSet("VELTRANE_BENCH_EXTRA_INDEXES"))
                c.exec(kProposedIndexes);
            // No ANALYZE: a library file of the application has no statistics.
            return out;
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

Library &library()
{
    if (!g_library)
        g_library = std::make_unique<Library>();
    return *g_library;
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

void BM_Watch(benchmark::State &state, std::string name)
{
    Library &lib = library();
    const ShelfQuery query = queryFor(name);
    qint64 total = 0;
    qsizetype rows = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QObject context;
        lib.repo->watchShelfPage(query).listen(
            &context,
            [&](const ShelfPage &page) {
                total = page.total();
                rows = page.books().size();
                loop.quit();
            },
            [&](std::exception_ptr) { loop.quit(); });
        loop.exec();
    }
    state.counters["total"] = double(total);
    state.counters["rows"] = double(rows);
}

int bindAll(sqlite3_stmt *stmt, const std::vector<SqlValue> &values)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int at = int(i) + 1;
        const SqlValue &v = values[i];
        if (const auto *n = std::get_if<qint64>(&v))
            sqlite3_bind_int64(stmt, at, *n);
        else if (const auto *d = std::get_if<double>(&v))
            sqlite3_bind_double(stmt, at, *d);
        else if (const auto *s = std::get_if<QString>(&v)) {
            const QByteArray utf8 = s->toUtf8();
            sqlite3_bind_text(stmt, at, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else
            sqlite3_bind_null(stmt, at);
    }
    return 0;
}

void BM_Bare(benchmark::State &state, std::string name)
{
    Library &lib = library();
    const ShelfQueryService::Statements statements = ShelfQueryService::build(queryFor(name));
    sqlite3_stmt *matches = nullptr;
    sqlite3_exec(lib.bare, "CREATE TEMP TABLE IF NOT EXISTS shelf_matches(id INTEGER PRIMARY KEY)", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v3(lib.bare, "SELECT COUNT(*) FROM temp.shelf_matches", -1, SQLITE_PREPARE_PERSISTENT, &matches,
                       nullptr);
    // Prepared once, as the connection's statement cache does.
    std::map<std::string, sqlite3_stmt *> cache;
    const auto prepared = [&](const std::string &sql) {
        sqlite3_stmt *&stmt = cache[sql];
        if (!stmt)
            sqlite3_prepare_v3(lib.bare, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        return stmt;
    };
    qint64 total = 0;
    int rows = 0;
    for (auto _ : state) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        sqlite3_exec(lib.bare, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // A search fills its matches first and picks its form by their
        // number, as the service does.
        const std::string *countSql = &statements.count;
        const std::string *pageSql = &statements.page;
        if (!statements.matchSteps.empty()) {
            sqlite3_exec(lib.bare, "DELETE FROM temp.shelf_matches", nullptr, nullptr, nullptr);
            for (const auto &step : statements.matchSteps) {
                sqlite3_stmt *fill = prepared(step.sql);
                bindAll(fill, step.values);
                while (sqlite3_step(fill) == SQLITE_ROW) {
                }
                sqlite3_reset(fill);
            }
            sqlite3_step(matches);
            const qint64 found = sqlite3_column_int64(matches, 0);
            sqlite3_reset(matches);
            if (found <= ShelfQueryService::kCountFromMatchesUpTo)
                countSql = &statements.countFromMatches;
            if (found <= ShelfQueryService::kPageFromMatchesUpTo)
                pageSql = &statements.pageFromMatches;
        }
        sqlite3_stmt *count = prepared(*countSql);
        sqlite3_stmt *page = prepared(*pageSql);
        bindAll(count, statements.countValues(now));
        if (sqlite3_step(count) == SQLITE_ROW)
            total = sqlite3_column_int64(count, 0);
        bindAll(page, statements.pageValues(now));
        rows = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(page);
            for (int i = 0; i < columns; ++i) {
                if (sqlite3_column_type(page, i) == SQLITE_TEXT)
                    benchmark::DoNotOptimize(sqlite3_column_text(page, i));
                else
                    benchmark::DoNotOptimize(sqlite3_column_int64(page, i));
            }
            ++rows;
        }
        sqlite3_reset(count);
        sqlite3_reset(page);
        sqlite3_exec(lib.bare, "COMMIT", nullptr, nullptr, nullptr);
    }
    for (auto &[sql, stmt] : cache)
        sqlite3_finalize(stmt);
    sqlite3_finalize(matches);
    state.counters["total"] = double(total);
    state.counters["rows"] = double(rows);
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (const char *name : kCases) {
        benchmark::RegisterBenchmark((std::string("Shelf/") + name + "/watch").c_str(), BM_Watch, std::string(name))
            ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark((std::string("Shelf/") + name + "/bare").c_str(), BM_Bare, std::string(name))
            ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    }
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
    g_library.reset(); // while the application object still exists
    return 0;
}
