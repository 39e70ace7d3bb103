#include "data/books/repository_fixture.h"

#include "data/books/shelf_facts.h"
#include "data/books/shelf_query_service.h"
#include "data/models/isbn.h"

#include <QDateTime>

#include <algorithm>
#include <map>
#include <tuple>

using namespace veltrane;
using namespace veltrane::test;

namespace {

using Evaluation = ShelfQueryService::Evaluation;

class ShelfFactsTest : public RepositoryFixture {
protected:
    void setRecord(const QString &uuid, const std::string &record)
    {
        sql([uuid, record](Connection &c) {
            c.execute("INSERT OR REPLACE INTO book_extensions(uuid, record) VALUES(?, ?)", uuid,
                      QString::fromStdString(record));
        });
    }
    void setShadow(const QString &uuid, const std::string &record)
    {
        sql([uuid, record](Connection &c) {
            c.execute("INSERT OR REPLACE INTO server_book_shadows(uuid, revision, record) VALUES(?, 3, ?)", uuid,
                      QString::fromStdString(record));
        });
    }
    // The sorted titles and the total of the first page, read straight on
    // the connection with the given evaluation.
    std::pair<QStringList, qint64> read(const ShelfQuery &query, Evaluation evaluation)
    {
        const auto statements = ShelfQueryService::build(query, evaluation);
        return sql([statements](Connection &c) {
            const ShelfPage page = ShelfQueryService::page(c, statements, QDateTime::currentMSecsSinceEpoch());
            QStringList titles;
            for (const Book &b : page.books())
                titles << b.title;
            titles.sort();
            return std::make_pair(titles, page.total());
        });
    }
    void expectSameAsDirect(const std::vector<ShelfQuery::Fields> &cases)
    {
        for (const auto &fields : cases) {
            const ShelfQuery query(fields);
            const auto direct = read(query, Evaluation::direct);
            const auto facts = read(query, Evaluation::facts);
            EXPECT_EQ(facts.first, direct.first) << "search '" << fields.search.toStdString() << "' tag '"
                                                 << fields.tag.toStdString() << "'";
            EXPECT_EQ(facts.second, direct.second);
        }
    }
    bool factsCurrent()
    {
        return sql([](Connection &c) { return ShelfFacts::current(c); });
    }
};

} // namespace

// The stored facts answer every query as reading each copy directly does,
// over records of every awkward shape.
TEST_F(ShelfFactsTest, FactsAnswerAsTheDirectReadingDoes)
{
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 86'400'000;
    const qint64 past = QDateTime::currentMSecsSinceEpoch() - 1000;
    add(QStringLiteral("Dune"), {.authors = QStringLiteral("F. Herb"), .isbn = QStringLiteral("9780306406157")});
    add(QStringLiteral("ÉCOLE des Femmes"), {.series = QStringLiteral("Théâtre")});
    add(QStringLiteral("Quoted \"title\""), {.categories = QStringLiteral("Drama, Comedy")});
    const Book tags = add(QStringLiteral("Tags of every kind"));
    setRecord(tags.uuid, R"({"tags":[" Signed ",7,null,{"k":"Nested"},"Desert planets"],"shelfName":12})");
    const Book scalarTags = add(QStringLiteral("Scalar tags"));
    setRecord(scalarTags.uuid, R"({"tags":"Loose","physicalLocation":"\tAttic\u00a0","remoteCover":null})");
    const Book covered = add(QStringLiteral("Remote cover"));
    setRecord(covered.uuid, R"({"remoteCover":{"hash":"h"},"shelfName":" Guest room "})");
    const Book broken = add(QStringLiteral("Broken record"));
    setRecord(broken.uuid, "{not json");
    const Book brokenShadow = add(QStringLiteral("Broken server copy"), {.isbn = QStringLiteral("9780306406157")});
    setShadow(brokenShadow.uuid, "[1,");
    const Book valued = add(QStringLiteral("Valued"));
    setRecord(valued.uuid, R"({"valuation":{"status":"available","automatic":{"amount":"3.50","currency":"USD"},)"
                           R"("expiresAt":)" + std::to_string(future) + "}}");
    const Book expired = add(QStringLiteral("Expired"));
    setRecord(expired.uuid, R"({"valuation":{"status":"available","automatic":{"amount":"3.50","currency":"USD"},)"
                            R"("expiresAt":)" + std::to_string(past) + "}}");
    const Book server = add(QStringLiteral("Server valued"), {.isbn = QStringLiteral("9780306406157")});
    setShadow(server.uuid, R"({"isbn":"0-306-40615-2","valuation":{"status":"available",)"
                           R"("automatic":{"amount":"9.99","currency":"USD"}}})");
    const Book manual = add(QStringLiteral("Manual"));
    sql([&](Connection &c) { c.execute("UPDATE books SET estimated_value = 4 WHERE id = ?", manual.id); });
    add(QStringLiteral("Wished"), {.list = BookList::wishlist});
    add(QStringLiteral("Described"), {.description = QStringLiteral("Spice harvest"),
                                      .publisher = QStringLiteral("Chilton House"),
                                      .notes = QStringLiteral("Bought in Leeds")});

    // Neither reading searches the description, publisher or notes.
    for (const char *text : {"spice", "chilton", "leeds"}) {
        const ShelfQuery query({.search = QString::fromLatin1(text)});
        EXPECT_EQ(read(query, Evaluation::direct).second, 0) << text;
        EXPECT_EQ(read(query, Evaluation::facts).second, 0) << text;
    }

    expectSameAsDirect({
        {.search = QStringLiteral("dune")},
        {.search = QStringLiteral("DU")},                // under three characters
        {.search = QStringLiteral("e")},
        {.search = QStringLiteral("école")},             // lower() folds ASCII only
        {.search = QStringLiteral("cole des")},
        {.search = QStringLiteral("THÉÂ")},
        {.search = QStringLiteral("\"title\"")},         // quotes in the phrase
        {.search = QStringLiteral("0-306-40615-2")},     // the edition in another notation
        {.search = QStringLiteral("06406")},
        {.search = QStringLiteral("nested")},
        {.search = QStringLiteral("null")},
        {.search = QStringLiteral("12")},
        {.search = QStringLiteral("attic")},
        {.search = QStringLiteral("planets")},
        {.search = QStringLiteral("herb\x1f" "dune")},   // the separator itself
        {.search = QStringLiteral("\x1f"), .unvalued = true},
        {.search = QStringLiteral("drama, c")},
        {.search = QStringLiteral("nothing like this")},
        {.search = QStringLiteral("*")},
        {.tag = QStringLiteral("signed")},
        {.tag = QStringLiteral("7")},
        {.tag = QStringLiteral("loose")},
        {.tag = QStringLiteral("null")},
        {.shelfName = QStringLiteral("12")},
        {.shelfName = QStringLiteral("guest ROOM")},
        {.physicalLocation = QStringLiteral("attic")},
        {.noCover = true},
        {.unvalued = true},
        {.search = QStringLiteral("e"), .unvalued = true, .noCover = true},
        {.list = BookList::wishlist, .search = QStringLiteral("wish")},
    });
}

TEST_F(ShelfFactsTest, WritesOfEveryInputMakeTheFactsStaleAndTheNextQueryCurrent)
{
    const Book dune = add(QStringLiteral("Dune"));
    const auto titles = [&](ShelfQuery::Fields fields) { return read(ShelfQuery(fields), Evaluation::facts).first; };
    // A search reads the texts in memory, which need no facts; a filter on
    // the extension record brings them up to date.
    EXPECT_EQ(titles({.search = QStringLiteral("dune")}), QStringList{"Dune"});
    EXPECT_EQ(titles({.tag = QStringLiteral("none")}), QStringList{});
    EXPECT_TRUE(factsCurrent());

    // A column of the copy.
    sql([&](Connection &c) { c.execute("UPDATE books SET title = 'Arrakis' WHERE id = ?", dune.id); });
    EXPECT_FALSE(factsCurrent());
    EXPECT_EQ(titles({.search = QStringLiteral("dune")}), QStringList{});
    EXPECT_EQ(titles({.search = QStringLiteral("arrakis")}), QStringList{"Arrakis"});
    EXPECT_EQ(titles({.tag = QStringLiteral("none")}), QStringList{});
    EXPECT_TRUE(factsCurrent());

    // Its extension record, written and removed.
    setRecord(dune.uuid, R"({"tags":["Sand"],"shelfName":"Den"})");
    EXPECT_EQ(titles({.tag = QStringLiteral("sand")}), QStringList{"Arrakis"});
    EXPECT_EQ(titles({.shelfName = QStringLiteral("den")}), QStringList{"Arrakis"});
    sql([&](Connection &c) { c.execute("DELETE FROM book_extensions WHERE uuid = ?", dune.uuid); });
    EXPECT_EQ(titles({.tag = QStringLiteral("sand")}), QStringList{});

    // Its server copy, which decides the automatic value.
    sql([&](Connection &c) { c.execute("UPDATE books SET isbn = '9780306406157' WHERE id = ?", dune.id); });
    EXPECT_EQ(titles({.unvalued = true}), QStringList{"Arrakis"});
    setShadow(dune.uuid, R"({"isbn":"9780306406157","valuation":{"status":"available",)"
                         R"("automatic":{"amount":"1.00","currency":"USD"}}})");
    EXPECT_EQ(titles({.unvalued = true}), QStringList{});

    // A removed row takes its facts with it.
    sql([&](Connection &c) { c.execute("DELETE FROM books WHERE id = ?", dune.id); });
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_shelf_facts") + count("SELECT COUNT(*) FROM book_shelf_tags"), 0);
}

// A REPLACE that takes the uuid of an existing copy removes that row without
// its delete trigger; its stale facts must not keep the refresh going.
TEST_F(ShelfFactsTest, FactsOfACopyThatVanishedWithoutItsTriggerAreDropped)
{
    add(QStringLiteral("First"));
    ASSERT_EQ(read(ShelfQuery({.search = QStringLiteral("first")}), Evaluation::facts).first, QStringList{"First"});
    const Book dune = add(QStringLiteral("Dune"));
    const auto result = sql([id = dune.id](Connection &c) {
        c.execute("CREATE TEMP TABLE replaced AS SELECT * FROM books WHERE id = ?", id);
        c.exec("UPDATE temp.replaced SET id = id + 100, title = 'Arrakis'; "
               "INSERT OR REPLACE INTO books SELECT * FROM temp.replaced; DROP TABLE temp.replaced");
        // One bounded step, as the background refresh takes them.
        const bool more = ShelfFacts::refresh(c, ShelfFacts::kBackgroundChunk);
        return std::make_pair(more, c.queryInt64("SELECT COUNT(*) FROM book_shelf_facts WHERE id = ?", id));
    });
    EXPECT_FALSE(result.first) << "no stale copies left";
    EXPECT_EQ(result.second, 0);
    EXPECT_TRUE(factsCurrent());
    EXPECT_EQ(read(ShelfQuery({.search = QStringLiteral("a")}), Evaluation::facts).first, QStringList{"Arrakis"});
}

// Shelves that only page start the background refresh too; it works out the
// stale copies once they have been quiet for a while, and goes with its
// database (nothing of it is left behind: the leak checker sees it).
TEST_F(ShelfFactsTest, TheBackgroundRefreshCatchesUpAndEndsWithItsDatabase)
{
    add(QStringLiteral("Dune"));
    read(ShelfQuery({.tag = QStringLiteral("sand")}), Evaluation::facts);
    add(QStringLiteral("Arrakis"));
    ASSERT_FALSE(factsCurrent());
    {
        QObject context;
        for (int i = 0; i < 3; ++i)
            repo.watchShelfPage(ShelfQuery({.offset = i})).listen(&context, [](const ShelfPage &) {});
        EXPECT_TRUE(waitUntil([&] { return factsCurrent(); }, std::chrono::seconds(20)));
    }
    // Pending when its database goes.
    add(QStringLiteral("Caladan"));
    QObject context;
    repo.watchShelfPage(ShelfQuery()).listen(&context, [](const ShelfPage &) {});
    db.reset();
    settleEvents();
}

TEST_F(ShelfFactsTest, TablesOfAnotherDefinitionAreMadeAgain)
{
    const Book dune = add(QStringLiteral("Dune"));
    setRecord(dune.uuid, R"({"tags":["Sand"]})");
    // Inside a caller's transaction, as any page, a filter reads the facts.
    const auto search = [&] {
        const auto statements = ShelfQueryService::build(ShelfQuery({.tag = QStringLiteral("sand")}));
        return sql([statements](Connection &c) {
            QStringList titles;
            c.transaction([&] {
                const ShelfPage page = ShelfQueryService::page(c, statements, 0);
                for (const Book &b : page.books())
                    titles << b.title;
            });
            return titles;
        });
    };
    ASSERT_EQ(search(), QStringList{"Dune"});

    // An older definition, its trigger gone and its facts wrong: all made anew.
    sql([](Connection &c) {
        c.exec("DROP TRIGGER book_shelf_facts_book_extensions_UPDATE");
        c.exec("DELETE FROM book_shelf_tags");
        c.exec("UPDATE book_shelf_facts SET stale = 0");
    });
    EXPECT_EQ(search(), QStringList{"Dune"});
    sql([](Connection &c) { c.execute("UPDATE book_extensions SET record = '{}'"); });
    EXPECT_EQ(search(), QStringList{});

    // Facts stored under other rules of the canonical ISBN (application code
    // the SQL text does not show) belong to another definition.
    const auto stored = sql([](Connection &c) {
        return c.queryText("SELECT sql FROM sqlite_master WHERE name = 'book_shelf_facts'");
    });
    EXPECT_EQ(stored, QString::fromStdString(ShelfFacts::definitionText(kCanonicalIsbn13Version)));
    EXPECT_NE(ShelfFacts::definitionText(kCanonicalIsbn13Version + 1),
              ShelfFacts::definitionText(kCanonicalIsbn13Version));

    // A plain shelf page neither needs nor makes the tables.
    TempDir other;
    AppDatabase fresh(other.file(QStringLiteral("library.sqlite")));
    auto job = fresh.run([](Connection &c) {
        ShelfQueryService::page(c, ShelfQueryService::build(ShelfQuery()), 0);
        return c.queryInt64("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'book_shelf%'").value_or(-1);
    });
    EXPECT_EQ(wait(job), 0);
}

// A search answered from the facts pages as the direct reading does: the
// same total and the same copies in the same order, on the first page and a
// later one, for every sort, with case folded as SQLite's lower() folds it
// (ASCII letters only). The library is large enough for each way a search
// reads its matches: visited one by one when few, or the shelf walked in
// its order and tested when many (for the page, and for the count, which
// also looks them up in the copy index while the file has it).
TEST_F(ShelfFactsTest, SearchesPageAsTheDirectReadingDoes)
{
    const qint64 many = ShelfQueryService::kCountFromMatchesUpTo + 150; // "river"
    const qint64 some = ShelfQueryService::kPageFromMatchesUpTo + 150;  // "delta"
    // In jobs of a thousand copies, each well inside the wait's limit on a
    // busy machine under the sanitizers.
    for (qint64 first = 0; first < many; first += 1000) {
        sql([&](Connection &c) {
            c.transaction([&] {
                for (qint64 i = first; i < std::min(many, first + 1000); ++i) {
                    // Titles and authors repeat in both cases, and ratings tie, so
                    // that the order often falls back on the id.
                    QString title = QStringLiteral("%1 %2").arg(i % 3 ? u"River" : u"RIVER").arg(i % 40);
                    if (i < some)
                        title += i % 2 ? QStringLiteral(" delta") : QStringLiteral(" Delta");
                    if (i % 50 == 0)
                        title += QStringLiteral(" gamma");
                    BooksCompanion extra;
                    extra.authors = QStringLiteral("Author %1").arg(i % 7);
                    extra.rating = std::optional<double>(double(i % 5));
                    BooksTable::insertBook(c, BooksCompanion::insert(title, BookList::library, false, extra));
                }
            });
        });
    }
    // Copies added over a few seconds, in an order of their own.
    sql([](Connection &c) { c.exec("UPDATE books SET created_at = created_at - (id * 7) % 5"); });
    add(QStringLiteral("ÉCOLE des Femmes"), {.authors = QStringLiteral("Molière")});
    add(QStringLiteral("école du soir"), {.series = QStringLiteral("Théâtre")});
    add(QStringLiteral("Die Straße"), {.categories = QStringLiteral("STRASSE, Reise")});
    add(QStringLiteral("Kelvin \u212A scale"));           // folds to "k" outside SQLite
    add(QStringLiteral("İstanbul river \"quoted\""));     // dotted capital I
    add(QStringLiteral("Σοφία river"), {.authors = QStringLiteral("σοφία")});
    // The facts brought up to date in steps, as the background refresh does.
    while (sql([](Connection &c) { return ShelfFacts::refresh(c, 1000); })) {
    }

    const std::vector<QString> searches = {
        QStringLiteral("river"),   QStringLiteral("RIVER"),      QStringLiteral(" River 1 "),
        QStringLiteral("delta"),   QStringLiteral("DeLtA"),      QStringLiteral("gamma"),
        QStringLiteral("Gamma"),   QStringLiteral("ri"),         QStringLiteral("é"),
        QStringLiteral("É"),       QStringLiteral("école"),      QStringLiteral("ÉCOLE"),
        QStringLiteral("École"),   QStringLiteral("straße"),     QStringLiteral("STRASSE"),
        QStringLiteral("k sc"),    QStringLiteral("\u212A"),     QStringLiteral("i\u0307stanbul"),
        QStringLiteral("İSTANBUL"), QStringLiteral("\"quoted"),  QStringLiteral("σοφία"),
        QStringLiteral("ΣΟΦΊΑ"),   QStringLiteral("Author 3"),   QStringLiteral("no such copy"),
    };
    // Inside a caller's transaction a search reads the texts by SQL, in its
    // own the texts in memory.
    bool nested = false;
    const auto pageOf = [&](const ShelfQuery &query, Evaluation evaluation) {
        const auto statements = ShelfQueryService::build(query, evaluation);
        return sql([statements, nested](Connection &c) {
            const auto run = [&] { return ShelfQueryService::page(c, statements, QDateTime::currentMSecsSinceEpoch()); };
            const ShelfPage page = nested ? c.transaction(run) : run();
            QList<qint64> ids;
            for (const Book &b : page.books())
                ids << b.id;
            return std::make_pair(ids, page.total());
        });
    };
    const auto compareAll = [&](const char *where) {
        for (const QString &search : searches) {
            for (const char *sort : {"", "titleAsc", "authorAsc", "ratingDesc"}) {
                for (qint64 offset : {0, 300}) {
                    const ShelfQuery query({.search = search, .sort = QLatin1String(sort), .offset = offset});
                    const auto direct = pageOf(query, Evaluation::direct);
                    const auto facts = pageOf(query, Evaluation::facts);
                    EXPECT_EQ(facts.second, direct.second)
                        << where << ": " << search.toStdString() << " " << sort << " " << offset;
                    EXPECT_EQ(facts.first, direct.first)
                        << where << ": " << search.toStdString() << " " << sort << " " << offset;
                }
            }
        }
    };
    // The counts through the copy index, then (a file that lacks it) from
    // the matches one by one or by walking the shelf.
    compareAll("from memory");
    nested = true;
    compareAll("with the copy index");
    sql([](Connection &c) { c.exec(std::string("DROP INDEX ") + ShelfQueryService::kCopyIndex); });
    compareAll("without the copy index");
    nested = false;
    // Each way of reading was taken.
    EXPECT_GT(pageOf(ShelfQuery({.search = QStringLiteral("river")}), Evaluation::direct).second, many);
    EXPECT_GT(pageOf(ShelfQuery({.search = QStringLiteral("delta")}), Evaluation::direct).second,
              ShelfQueryService::kPageFromMatchesUpTo);
    EXPECT_LT(pageOf(ShelfQuery({.search = QStringLiteral("delta")}), Evaluation::direct).second,
              ShelfQueryService::kCountFromMatchesUpTo);
}

// The texts in memory follow every write that changes what a search finds
// or counts, made on this connection (committed or rolled back) or on
// another one, including while they are still being read in steps and while
// the stored facts of most copies are stale; each search finds what the
// direct reading finds.
TEST_F(ShelfFactsTest, SearchesFromMemoryFollowEveryWrite)
{
    std::vector<Book> books;
    for (int i = 0; i < 40; ++i)
        books.push_back(add(QStringLiteral("River %1").arg(i), {.authors = QStringLiteral("Ames %1").arg(i % 3)}));
    const auto compare = [&](const char *where) {
        for (const ShelfQuery::Fields &fields : std::vector<ShelfQuery::Fields>{
                 {.search = QStringLiteral("river")},
                 {.search = QStringLiteral("ri")},
                 {.search = QStringLiteral("1")},
                 {.search = QStringLiteral("sand")},
                 {.search = QStringLiteral("ames 2"), .includeLoaned = true},
                 {.search = QStringLiteral("river"), .loaned = true},
                 {.search = QStringLiteral("r"), .statuses = {ReadingStatus::read}},
                 {.search = QStringLiteral("r"), .unrated = true},
                 {.list = BookList::wishlist, .search = QStringLiteral("river")},
                 {.search = QStringLiteral("river"), .tag = QStringLiteral("sand")},
             }) {
            const ShelfQuery query(fields);
            EXPECT_EQ(read(query, Evaluation::facts), read(query, Evaluation::direct))
                << where << ": '" << fields.search.toStdString() << "'";
        }
    };
    // Read in steps, with writes between them, before and after the point
    // reached.
    sql([](Connection &c) { c.transaction([&] { ShelfSearch::prepare(c, 10); }); });
    setColumns(books[2], "title = 'Sandbank'");
    setColumns(books[30], "title = 'Sandbar'");
    compare("read in steps");
    EXPECT_GT(sql([](Connection &c) { return ShelfSearch::memoryBytes(c); }), 0);

    setColumns(books[3], "ownership_state = 1");
    setColumns(books[4], "deleted = 1");
    setColumns(books[5], "list = 1");
    setColumns(books[6], "status = 2, rating = 4");
    setColumns(books[7], "rating = -1");
    setExtensions(books[8].uuid, {{"tags", {"Sand dunes"}}, {"shelfName", "Riverside"}});
    setExtensions(books[9].uuid, {{"physicalLocation", "Sand box"}});
    compare("columns and records written");
    sql([&](Connection &c) { c.execute("DELETE FROM book_extensions WHERE uuid = ?", books[8].uuid); });
    sql([&](Connection &c) { c.execute("DELETE FROM books WHERE id = ?", books[10].id); });
    add(QStringLiteral("Quicksand river"));
    compare("rows removed and added");

    // A REPLACE that removes a row without its delete trigger.
    sql([id = books[11].id](Connection &c) {
        c.execute("CREATE TEMP TABLE replaced AS SELECT * FROM books WHERE id = ?", id);
        c.exec("UPDATE temp.replaced SET id = id + 1000, title = 'Arrakis'; "
               "INSERT OR REPLACE INTO books SELECT * FROM temp.replaced; DROP TABLE temp.replaced");
    });
    compare("a row replaced");

    // A write rolled back, after a search inside it.
    sql([&](Connection &c) {
        try {
            c.transaction([&] {
                c.execute("UPDATE books SET title = 'Sandstorm' WHERE id = ?", books[12].id);
                ShelfQueryService::page(c, ShelfQueryService::build(ShelfQuery({.search = QStringLiteral("sand")})),
                                        0);
                throw std::runtime_error("undone");
            });
        } catch (const std::runtime_error &) {
        }
    });
    compare("a write rolled back");

    // Another connection's commit, and the stored facts of every copy stale.
    {
        Connection other(dir.file(QStringLiteral("library.sqlite")));
        other.execute("UPDATE books SET title = 'Sand and river' WHERE id = ?", books[13].id);
        other.exec("UPDATE book_shelf_facts SET stale = 1");
    }
    compare("another connection wrote");
}

// The texts are read in two passes, the copies' records first, then the
// copies: writes between the steps of either pass, to records already read
// and to ones still to come, reach the searches as the direct reading sees
// them.
TEST_F(ShelfFactsTest, SearchesFollowWritesBetweenTheStepsOfEitherPass)
{
    std::vector<Book> books;
    for (int i = 0; i < 24; ++i) {
        books.push_back(add(QStringLiteral("Copy %1").arg(i)));
        if (i % 2 == 0)
            setRecord(books.back().uuid, R"({"tags":["Dune Sea"],"shelfName":"Ärchive )" + std::to_string(i) + "\"}");
    }
    const auto compare = [&](const char *where) {
        for (const char *text : {"dune", "ärchive", "rchive 1", "marsh", "copy 1", "copy 5", "zz"}) {
            const ShelfQuery query({.search = QString::fromUtf8(text)});
            EXPECT_EQ(read(query, Evaluation::facts), read(query, Evaluation::direct)) << where << ": " << text;
        }
    };
    const auto step = [&](qint64 limit) {
        return sql([limit](Connection &c) { return c.transaction([&] { return ShelfSearch::prepare(c, limit); }); });
    };
    // Halfway through the records.
    EXPECT_TRUE(step(6));
    setRecord(books[0].uuid, R"({"tags":["Salt marsh"]})");          // read already
    setRecord(books[22].uuid, R"({"shelfName":"Marsh"})");            // still to come
    setRecord(books[3].uuid, R"({"tags":["Dune"]})");                 // a copy without one
    sql([&](Connection &c) { c.execute("DELETE FROM book_extensions WHERE uuid = ?", books[4].uuid); });
    // Through the records and halfway through the copies.
    EXPECT_TRUE(step(20));
    setRecord(books[2].uuid, R"({"tags":["ZZ top"]})");
    setColumns(books[1], "title = 'Marsh copy'");                     // read already
    setColumns(books[20], "title = 'Marshland'");                     // still to come
    sql([&](Connection &c) { c.execute("DELETE FROM books WHERE id = ?", books[21].id); });
    compare("between the steps");
    EXPECT_FALSE(step(1));
    setRecord(books[6].uuid, "{not json");
    compare("once read");
}

// catchUp takes in this connection's writes once the texts are read, and
// does nothing on a connection that holds none.
TEST_F(ShelfFactsTest, CatchingUpTakesInTheWritesSoFar)
{
    for (int i = 0; i < 12; ++i)
        add(QStringLiteral("Heron %1").arg(i));
    const auto pending = [this] { return count("SELECT COUNT(*) FROM temp.shelf_search_changes"); };
    const auto catchUp = [this] { sql([](Connection &c) { ShelfSearch::catchUp(c); }); };
    const ShelfQuery query({.search = QStringLiteral("heron 1")});
    EXPECT_EQ(read(query, Evaluation::facts), read(query, Evaluation::direct));

    const Book added = add(QStringLiteral("Heron 13"));
    setColumns(added, "title = 'Heron 14'");
    EXPECT_EQ(pending(), 1);
    catchUp();
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(read(query, Evaluation::facts), read(query, Evaluation::direct));

    // Another connection's commit: the texts are read anew by the next search.
    {
        Connection other(dir.file(QStringLiteral("library.sqlite")));
        other.exec("UPDATE books SET title = 'Egret 1' WHERE title = 'Heron 10'");
        ShelfSearch::catchUp(other);
        EXPECT_EQ(ShelfSearch::memoryBytes(other), 0);
    }
    catchUp();
    EXPECT_EQ(read(query, Evaluation::facts), read(query, Evaluation::direct));
}

// The texts in memory read most records straight from their JSON text and
// leave the rest to SQLite's functions, and read a large library's copies
// as stretches on connections of their own once a search needs them all:
// either way, each copy's text is the one SQLite alone works out for it.
TEST_F(ShelfFactsTest, TheTextsInMemoryReadEveryRecordAsSqliteDoes)
{
    // Enough copies for several stretches, with records of their own.
    sql([](Connection &c) {
        c.transaction([&] {
            for (int i = 0; i < 9000; ++i) {
                const qint64 id = BooksTable::insertBook(
                    c, BooksCompanion::insert(QStringLiteral("Filler %1").arg(i), BookList::library, false, {}));
                if (i % 4 != 3)
                    c.execute("INSERT INTO book_extensions(uuid, record) SELECT uuid, ? FROM books WHERE id = ?",
                              QStringLiteral(R"({"shelfName":"Hall %1","tags":["T%1"]})").arg(i % 7), id);
            }
        });
    });

    std::string deep = "1";
    for (int i = 0; i < 80; ++i)
        deep = "[" + deep + "]";
    // Nested far past any real record, arrays and objects: read without
    // recursing that deep.
    const std::string deepest = std::string(100000, '[') + "1" + std::string(100000, ']');
    std::string deepestObjects;
    for (int i = 0; i < 100000; ++i)
        deepestObjects += "{\"a\":";
    deepestObjects += "1" + std::string(100000, '}');
    const std::vector<std::string> records = {
        // Plain shapes.
        R"({"shelfName":"Guest Room","physicalLocation":"Attic","tags":["Signed","First EDITION"]})",
        " { \"tags\" : [ \"A\" , null , \"\" , \"B\" ] ,\n\t\"shelfName\" : null }\r\n",
        "{}",
        R"({"tags":[]})",
        R"({"tags":null,"physicalLocation":null})",
        R"({"tags":[null]})",
        R"({"tags":["","Lead"]})",
        R"({"valuation":{"a":[1,2.5e-3,-0,1E+2,true,false,null,{"x":"y"}]},"shelfName":"Kids"})",
        R"({"shelfName":"Théâtre ÉTÉ","Tags":["not the tags"]})",
        // Shapes left to SQLite.
        R"({"shelfName":"Caf\u00e9 \"Corner\""})",
        R"({"tags":["a\/b"]})",
        R"({"shelfName":12,"tags":[7,"x"]})",
        R"({"physicalLocation":true})",
        R"({"tags":"Loose"})",
        R"({"tags":{"a":"Boxed"}})",
        R"({"tags":[["Nested"]]})",
        R"({"shelfName":"One","shelfName":"Two"})",
        R"({"tags":["x"],"tags":["y"]})",
        "{\"shelfName\":\"tab\there\"}",
        R"({"other":)" + deep + R"(,"shelfName":"Deep"})",
        R"({"other":)" + deepest + R"(,"shelfName":"Deeper"})",
        R"({"shelfName":"Deepest","other":)" + deepestObjects + "}",
        deepest,
        "{not json",
        "[1,",
        "",
        R"({"shelfName":"x"} trailing)",
        R"({"a":01,"shelfName":"Zero"})",
        R"({"a":1.,"shelfName":"Dot"})",
        R"({"a":-,"shelfName":"Minus"})",
        R"(["Guest"])",
        R"("Guest")",
        R"({"shelfName":"Unended)",
        R"({"shelfName":"x",})",
    };
    std::vector<qint64> ids;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Book book = add(QStringLiteral("Copy %1").arg(i), {.authors = QStringLiteral("Some ONE")});
        setRecord(book.uuid, records[i]);
        ids.push_back(book.id);
    }
    while (sql([](Connection &c) { return ShelfFacts::refresh(c, 1000); })) {
    }
    // A first step read on this connection, partway through the records, a
    // write still to come in it; the rest is read by the first search.
    sql([](Connection &c) { c.transaction([&] { ShelfSearch::prepare(c, 1000); }); });
    setColumns(add(QStringLiteral("Late")), "title = 'Later'");
    while (sql([](Connection &c) { return ShelfFacts::refresh(c, 1000); })) {
    }
    std::map<qint64, std::size_t> recordOf;
    for (std::size_t i = 0; i < ids.size(); ++i)
        recordOf[ids[i]] = i;
    const auto [differing, copies, books] = sql([](Connection &c) {
        std::vector<std::tuple<qint64, std::string, std::string>> out;
        Statement rows = c.query(ShelfSearch::textSql() + " ORDER BY b.id");
        qint64 copies = 0;
        while (rows.step()) {
            ++copies;
            const std::string stored = rows.utf8(1);
            const std::string inMemory = ShelfSearch::textOf(c, rows.int64(0)).value_or("(none)");
            if (inMemory != stored)
                out.emplace_back(rows.int64(0), stored, inMemory);
        }
        return std::make_tuple(out, copies, c.queryInt64("SELECT COUNT(*) FROM books").value_or(-1));
    });
    EXPECT_EQ(copies, books);
    for (const auto &[id, stored, inMemory] : differing)
        ADD_FAILURE() << "copy " << id << (recordOf.count(id) ? " with record " + records[recordOf[id]] : "")
                      << ": in memory " << inMemory << ", stored " << stored;
}

// Edits of a copy that the texts in memory already hold, made on this
// connection after a first search: each is found by what it now says and
// no longer by what it said.
TEST_F(ShelfFactsTest, EditsOfCopiesAlreadyReadReachTheTextsInMemory)
{
    const Book dune = add(QStringLiteral("Dune"), {.authors = QStringLiteral("Frank Herbert")});
    setExtensions(dune.uuid, {{"shelfName", "Hall"}, {"physicalLocation", "Box 1"}, {"tags", {"Sand"}}});
    add(QStringLiteral("Other"));
    const auto found = [&](const char *text) {
        return read(ShelfQuery({.search = QString::fromUtf8(text)}), Evaluation::facts).first;
    };
    ASSERT_EQ(found("hall"), QStringList{"Dune"});

    struct Edit {
        const char *what;
        std::function<void()> write;
        const char *now;
        const char *before;
    };
    const std::vector<Edit> edits = {
        // An update of the existing record, not a new one.
        {"re-shelved", [&] { setExtensions(dune.uuid, {{"shelfName", "Attic"}}); }, "attic", "hall"},
        {"moved to another box", [&] { setExtensions(dune.uuid, {{"physicalLocation", "Crate 9"}}); }, "crate 9",
         "box 1"},
        {"tagged anew", [&] { setExtensions(dune.uuid, {{"tags", {"Spice"}}}); }, "spice", "sand"},
        {"author corrected", [&] { setColumns(dune, "authors = 'Brian Herbert'"); }, "brian", "frank"},
        {"series named", [&] { setColumns(dune, "series = 'Chronicles'"); }, "chronicles", "zz"},
        {"categories edited", [&] { setColumns(dune, "categories = 'Desert'"); }, "desert", "zz"},
    };
    for (const Edit &edit : edits) {
        edit.write();
        EXPECT_EQ(found(edit.now), QStringList{"Dune"}) << edit.what;
        EXPECT_EQ(found(edit.before), QStringList{}) << edit.what;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM temp.shelf_search_changes"), 0) << "taken in, not read anew";
}

// A library that an older version left with the stored search table and
// its trigger: gone after the open, and removing a copy still works.
TEST_F(ShelfFactsTest, TheStoredSearchOfOlderVersionsIsDroppedOnOpen)
{
    const Book dune = add(QStringLiteral("Dune"));
    read(ShelfQuery({.tag = QStringLiteral("sand")}), Evaluation::facts);
    sql([](Connection &c) {
        c.exec("CREATE VIRTUAL TABLE book_search_fts USING fts5(haystack, tokenize='trigram case_sensitive 1')");
        c.exec("DROP TRIGGER book_shelf_facts_books_delete");
        c.exec("CREATE TRIGGER book_shelf_facts_books_delete AFTER DELETE ON books BEGIN "
               "DELETE FROM book_shelf_facts WHERE id=OLD.id; DELETE FROM book_shelf_tags WHERE id=OLD.id; "
               "DELETE FROM book_search_fts WHERE rowid=OLD.id; END");
    });
    // Opened again; only the database is used from here on.
    db.reset();
    db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%book_search_fts%'"), 0);
    sql([id = dune.id](Connection &c) { c.execute("DELETE FROM books WHERE id = ?", id); });
    EXPECT_EQ(read(ShelfQuery({.tag = QStringLiteral("sand")}), Evaluation::facts).second, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_shelf_facts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'book_shelf_facts_books_delete'"), 1);
}
