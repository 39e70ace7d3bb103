#include "data/books/repository_fixture.h"

#include "data/books/shelf_facts.h"
#include "data/books/shelf_query_service.h"
#include "data/db/connection.h"

#include <QDateTime>

using namespace veltrane;
using namespace veltrane::test;

namespace {

using Path = ShelfQueryService::Walk::Path;

// Copies whose sort keys tie in large groups: five title and author
// spellings that differ only in case (and an empty one), ratings that are
// NULL for two in five copies, creation times shared by 150 copies each, a
// few wishlist and loaned copies among them.
void fillTiedLibrary(Connection &c, int copies = 1000, int tiedTimes = 150)
{
    c.transaction([&] {
        static const char *titles[] = {"Same", "same", "SAME", "Other", "", "alpha"};
        for (int i = 0; i < copies; ++i) {
            BooksCompanion extra;
            extra.authors = QString::fromLatin1(titles[(i * 7) % 6]);
            BooksTable::insertBook(c, BooksCompanion::insert(QString::fromLatin1(titles[i % 6]),
                                                             i % 23 == 0 ? BookList::wishlist : BookList::library,
                                                             false, extra));
        }
        c.execute("UPDATE books SET created_at = 1000 + id / ?, "
                  "rating = CASE WHEN id % 5 < 2 THEN NULL WHEN id % 5 = 2 THEN 2.5 ELSE id % 3 END, "
                  "status = id % 3, ownership_state = CASE WHEN id % 17 = 0 THEN 1 ELSE 0 END",
                  tiedTimes);
    });
}

QList<qint64> ids(const ShelfPage &page)
{
    QList<qint64> out;
    for (const Book &b : page.books())
        out << b.id;
    return out;
}

ShelfQuery withOffset(const ShelfQuery &q, qint64 offset)
{
    ShelfQuery::Fields fields = q.fields();
    fields.offset = offset;
    return ShelfQuery(fields);
}

// The plain statement's page: the reference every other walk must match.
ShelfPage plainPage(Connection &c, const ShelfQuery &q)
{
    return ShelfQueryService::page(c, ShelfQueryService::build(q), QDateTime::currentMSecsSinceEpoch());
}

struct Step {
    qint64 offset;
    // Reached from the edge of the page next to it, walking past nothing.
    bool fromNeighbour;
};

class ShelfQueryPagingTest : public RepositoryFixture {};

} // namespace

// Next, previous and far jumps over each sort and a few filters give
// exactly the rows and the total of the plain OFFSET statement, and take the
// way they should: a neighbouring page's edge for next and previous, the
// nearer end or a known page for a jump, no count after the first page.
TEST_F(ShelfQueryPagingTest, EveryWalkGivesThePlainStatementsRows)
{
    sql([](Connection &c) { fillTiedLibrary(c); });
    const std::vector<ShelfQuery> queries = {
        ShelfQuery(ShelfQuery::Fields{}),
        ShelfQuery({.sort = QStringLiteral("titleAsc")}),
        ShelfQuery({.sort = QStringLiteral("authorAsc")}),
        ShelfQuery({.sort = QStringLiteral("ratingDesc")}),
        ShelfQuery({.sort = QStringLiteral("ratingDesc"), .statuses = {ReadingStatus::reading}}),
        ShelfQuery({.sort = QStringLiteral("titleAsc"), .includeLoaned = true}),
        ShelfQuery({.list = BookList::wishlist, .sort = QStringLiteral("authorAsc")}),
        // Answered from the shelf facts: the matches walk.
        ShelfQuery({.search = QStringLiteral("same"), .sort = QStringLiteral("ratingDesc")}),
    };
    // Pages in the order visited; most libraries here have 8 or 9 pages.
    const std::vector<Step> steps = {
        {0, false},   {100, true}, {200, true},  {100, true}, {0, false},  {700, false},
        {600, true},  {300, false}, {400, true}, {900, false}, {500, true}, {0, false},
    };
    const auto memory = ShelfQueryService::memoryOf(*db);
    for (const ShelfQuery &query : queries) {
        sql([&](Connection &c) {
            // (Traces are per thread: this one runs on the database's.)
            SCOPED_TRACE(query.sort().toStdString() + " search=" + query.search().toStdString() +
                         " list=" + std::to_string(int(query.list())));
            // The references first: a search's plain page writes its
            // matches, which would make the memory start over.
            std::vector<ShelfPage> reference;
            for (const Step &step : steps)
                reference.push_back(plainPage(c, withOffset(query, step.offset)));
            const ShelfPage beyondReference = plainPage(c, withOffset(query, 5000));
            for (std::size_t i = 0; i < steps.size(); ++i) {
                const Step &step = steps[i];
                SCOPED_TRACE(step.offset);
                const ShelfQuery q = withOffset(query, step.offset);
                const ShelfPage &expected = reference[i];
                const ShelfPage got = ShelfQueryService::page(c, ShelfQueryService::build(q),
                                                              QDateTime::currentMSecsSinceEpoch(), memory.get());
                EXPECT_EQ(ids(got), ids(expected));
                EXPECT_EQ(got.total(), expected.total());
                EXPECT_EQ(got.offset(), step.offset);
                const auto walk = ShelfQueryService::lastWalk(*memory);
                // (The last page may come from the end as cheaply.)
                if (step.fromNeighbour && !expected.books().isEmpty()) {
                    EXPECT_NE(walk.path, Path::offset);
                    EXPECT_EQ(walk.skipped, 0);
                }
                if (i > 0) {
                    EXPECT_FALSE(walk.counted) << "the total is known";
                }
            }
            // Past the end: no rows, the full total.
            const ShelfQuery beyond = withOffset(query, 5000);
            const ShelfPage got = ShelfQueryService::page(c, ShelfQueryService::build(beyond),
                                                          QDateTime::currentMSecsSinceEpoch(), memory.get());
            EXPECT_TRUE(got.books().isEmpty());
            EXPECT_EQ(got.total(), beyondReference.total());
        });
    }
}

// A far jump from a known page walks past the rows between, inside the
// large groups of tied keys too.
TEST_F(ShelfQueryPagingTest, JumpsFromAKnownPageSkipAcrossTies)
{
    sql([](Connection &c) {
        fillTiedLibrary(c);
        // More copies with the same creation time: a group several pages long.
        c.execute("UPDATE books SET created_at = 5000 WHERE id BETWEEN 100 AND 800");
    });
    const auto memory = ShelfQueryService::memoryOf(*db);
    for (const char *sort : {"dateAdded", "titleAsc", "ratingDesc"}) {
        sql([&](Connection &c) {
            SCOPED_TRACE(sort);
            const ShelfQuery query({.sort = QString::fromLatin1(sort)});
            // 300 from the start; 200 before the page at 300; 500 after it,
            // past 100 rows of one creation time; 100 after the page at 0.
            const std::vector<std::pair<qint64, Path>> steps = {
                {300, Path::offset}, {0, Path::offset}, {200, Path::beforePage},
                {500, Path::afterPage}, {100, Path::afterPage}};
            for (const auto &[offset, path] : steps) {
                SCOPED_TRACE(offset);
                const ShelfQuery q = withOffset(query, offset);
                const ShelfPage got = ShelfQueryService::page(c, ShelfQueryService::build(q),
                                                              QDateTime::currentMSecsSinceEpoch(), memory.get());
                EXPECT_EQ(ids(got), ids(plainPage(c, q)));
                EXPECT_EQ(ShelfQueryService::lastWalk(*memory).path, path);
            }
        });
    }
}

// A jump far from every known page first notes every 500th row, then
// starts from the nearest one; the later jumps need no such walk.
TEST_F(ShelfQueryPagingTest, FarJumpsStartFromTheNearestAnchor)
{
    sql([](Connection &c) { fillTiedLibrary(c, 4800, 700); });
    const auto memory = ShelfQueryService::memoryOf(*db);
    for (const char *sort : {"dateAdded", "titleAsc", "authorAsc", "ratingDesc"}) {
        sql([&](Connection &c) {
            SCOPED_TRACE(sort);
            const ShelfQuery query({.sort = QString::fromLatin1(sort)});
            // About 4,300 copies on the shelf: 2,100 is more than 2,000
            // rows from either end.
            const std::vector<std::pair<qint64, Path>> steps = {
                {2100, Path::anchor}, {3100, Path::anchor}, {2200, Path::afterPage},
                {0, Path::offset},    {1200, Path::anchor}, {2500, Path::afterPage}};
            for (const auto &[offset, path] : steps) {
                SCOPED_TRACE(offset);
                const ShelfQuery q = withOffset(query, offset);
                const ShelfPage got = ShelfQueryService::page(c, ShelfQueryService::build(q),
                                                              QDateTime::currentMSecsSinceEpoch(), memory.get());
                const ShelfPage expected = plainPage(c, q);
                ASSERT_GT(expected.total(), 4200);
                ASSERT_LT(expected.total(), 4400);
                EXPECT_EQ(ids(got), ids(expected));
                const auto walk = ShelfQueryService::lastWalk(*memory);
                EXPECT_EQ(walk.path, path);
                EXPECT_LT(walk.skipped, ShelfQueryService::kAnchorEvery);
            }
        });
    }
}

// Anything written to the file makes the next page count again and walk
// from the rows as they are now: a copy's row, a side table that a filter
// reads, another connection's commit.
TEST_F(ShelfQueryPagingTest, AnyWriteMakesTheNextPageCountAgain)
{
    sql([](Connection &c) { fillTiedLibrary(c); });
    const auto memory = ShelfQueryService::memoryOf(*db);
    const ShelfQuery query({.sort = QStringLiteral("titleAsc")});
    const auto pageAt = [&](qint64 offset) {
        return sql([&](Connection &c) {
            const ShelfQuery q = withOffset(query, offset);
            const ShelfPage got = ShelfQueryService::page(c, ShelfQueryService::build(q),
                                                          QDateTime::currentMSecsSinceEpoch(), memory.get());
            const ShelfPage expected = plainPage(c, q);
            EXPECT_EQ(ids(got), ids(expected)) << offset;
            EXPECT_EQ(got.total(), expected.total()) << offset;
            return ShelfQueryService::lastWalk(*memory);
        });
    };
    struct Write {
        const char *name;
        std::function<void()> run;
    };
    const std::vector<Write> writes = {
        {"a copy's title", [&] { sql([](Connection &c) { c.execute("UPDATE books SET title='aaa' WHERE id=555"); }); }},
        {"a removed copy", [&] { sql([](Connection &c) { c.execute("UPDATE books SET deleted=1 WHERE id<=40"); }); }},
        {"a new copy", [&] { addClean(QStringLiteral("Same")); }},
        {"another table", [&] { sql([](Connection &c) { c.execute("CREATE TABLE IF NOT EXISTS t(x)"); c.execute("INSERT INTO t VALUES(1)"); }); }},
        {"another connection",
         [&] {
             Connection other(dir.file(QStringLiteral("library.sqlite")));
             other.execute("UPDATE books SET title='zzz' WHERE id=3");
         }},
    };
    pageAt(0);
    EXPECT_FALSE(pageAt(100).counted);
    for (const Write &write : writes) {
        SCOPED_TRACE(write.name);
        write.run();
        const auto walk = pageAt(200);
        EXPECT_TRUE(walk.counted);
        EXPECT_NE(walk.path, Path::afterPage) << "the page at 100 was forgotten";
        EXPECT_EQ(pageAt(300).path, Path::afterPage);
    }
}

// A page read inside a caller's transaction neither uses nor feeds the
// memory: the caller may still roll its writes back.
TEST_F(ShelfQueryPagingTest, APageInsideATransactionLeavesTheMemoryAlone)
{
    sql([](Connection &c) { fillTiedLibrary(c); });
    const auto memory = ShelfQueryService::memoryOf(*db);
    const ShelfQuery query(ShelfQuery::Fields{});
    const qint64 before = sql([&](Connection &c) {
        return ShelfQueryService::page(c, ShelfQueryService::build(query), 0, memory.get()).total();
    });
    sql([&](Connection &c) {
        try {
            c.transaction([&] {
                c.execute("UPDATE books SET deleted=1 WHERE id<=100");
                EXPECT_LT(ShelfQueryService::page(c, ShelfQueryService::build(query), 0, memory.get()).total(),
                          before);
                throw std::runtime_error("rolled back");
            });
        } catch (const std::runtime_error &) {
        }
    });
    EXPECT_EQ(sql([&](Connection &c) {
                  return ShelfQueryService::page(c, ShelfQueryService::build(query), 0, memory.get()).total();
              }),
              before);
}

// The background work of a library whose facts are stale (a file written
// outside the application) writes only what no page depends on: the
// shelves' memory of totals and far rows holds across it, so paging while
// the library warms up neither counts nor walks anew. A write of the
// copies themselves still drops it.
TEST_F(ShelfQueryPagingTest, TheMemoryHoldsAcrossTheBackgroundRefresh)
{
    sql([](Connection &c) { fillTiedLibrary(c, 3000); });
    const ShelfQuery tagged({.tag = QStringLiteral("none")});
    sql([&](Connection &c) { ShelfQueryService::page(c, ShelfQueryService::build(tagged), 0); });
    sql([](Connection &c) { c.exec("UPDATE book_shelf_facts SET stale = 1"); });
    const auto memory = ShelfQueryService::memoryOf(*db);
    const ShelfQuery query({.offset = 2000});
    const auto walk = [&] {
        sql([&](Connection &c) { ShelfQueryService::page(c, ShelfQueryService::build(query), 0, memory.get()); });
        return ShelfQueryService::lastWalk(*memory);
    };
    ASSERT_TRUE(walk().counted);
    ASSERT_FALSE(walk().counted);

    QObject context;
    repo.watchShelfPage(ShelfQuery()).listen(&context, [](const ShelfPage &) {});
    ASSERT_TRUE(waitUntil(
        [&] { return sql([](Connection &c) { return ShelfFacts::current(c); }); }, std::chrono::seconds(30)));
    EXPECT_FALSE(walk().counted);

    sql([](Connection &c) { c.exec("UPDATE books SET rating = 1 WHERE id = 1"); });
    EXPECT_TRUE(walk().counted);
}
