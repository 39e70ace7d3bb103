/*
 * Fills a library through the repository fixture and checks which copies a shelf query returns, in
 * what order and with what total. Copies are added first, then bent into shape through raw
 * columns, extension records or server shadows, and finally read back as the first page that the
 * repository's watch delivers. Two tests go below the shelf and run the SQL building blocks
 * directly: the value expression that gives cents per copy, and the ISBN expressions that have to
 * agree with the application's own function. The last test keeps one watch open across a write
 * instead of reading a single page.
 */
#include "data/books/repository_fixture.h"

#include "data/models/isbn.h"
#include "data/books/inventory_value_sql.h"
#include "data/books/shelf_query_service.h"
#include "util/errors.h"

#include <QDateTime>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// Turns the asynchronous watch into a plain call: page() blocks until a page or an error arrives,
// and titles() goes through page() and keeps the delivered order.
class ShelfQueryServiceTest : public RepositoryFixture {
protected:
    // The first page the watch delivers.
    ShelfPage page(const ShelfQuery &query)
    {
        // The callbacks hold references to these two locals. The context object is declared after
        // them and so is destroyed before them.
        std::optional<ShelfPage> got;
        std::exception_ptr error;
        QObject context;
        repo.watchShelfPage(query).listen(
            &context, [&](const ShelfPage &p) { got = p; }, [&](std::exception_ptr e) { error = e; });
        // Either outcome ends the wait. If neither comes, the expectation fails here and the
        // method still returns an empty page, so the test goes on to its own checks.
        EXPECT_TRUE(waitUntil([&] { return got || error; }));
        // Rethrown on the test's side, so a failing query shows up as an exception and not as an
        // empty shelf.
        if (error)
            std::rethrow_exception(error);
        return got.value_or(ShelfPage());
    }
    QStringList titles(const ShelfQuery &query)
    {
        QStringList out;
        const ShelfPage got = page(query);
        for (const Book &b : got.books())
            out << b.title;
        return out;
    }
};

} // namespace

// Each copy carries its search word in a different field, so a result of exactly one title shows
// which field was matched.
TEST_F(ShelfQueryServiceTest, SearchIsTrimmedAndMatchesEveryTextAndTheEditionInAnyNotation)
{
    add(QStringLiteral("Dune"), {.isbn = QStringLiteral("9780306406157")});
    const Book tagged = add(QStringLiteral("Tagged"));
    setExtensions(tagged.uuid, {{"tags", {"Desert planets", "x"}}});
    const Book shelved = add(QStringLiteral("Shelved"));
    setExtensions(shelved.uuid, {{"shelfName", "Guest room"}, {"physicalLocation", "Attic box"}});
    add(QStringLiteral("By author"), {.authors = QStringLiteral("J. R. R. Vorodiv")});
    add(QStringLiteral("In series"), {.series = QStringLiteral("Chronicles of Sand")});
    add(QStringLiteral("Categorised"), {.categories = QStringLiteral("Fiction, Horror")});
    add(QStringLiteral("Described"), {.description = QStringLiteral("Spice harvest"),
                                      .publisher = QStringLiteral("Chilton House"),
                                      .notes = QStringLiteral("Bought in Leeds")});

    // Neither text contains the other: found through the canonical ISBN.
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral(" 0-306-40615-2\t")})), QStringList{"Dune"});
    // Too short to be an ISBN, so this one is found as a plain substring of the stored
    // 9780306406157.
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral("06406")})), QStringList{"Dune"});
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral("PLANET")})), QStringList{"Tagged"});
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral("guest")})), QStringList{"Shelved"});
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral("attic")})), QStringList{"Shelved"});
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral("vorodiv")})), QStringList{"By author"});
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral("of sand")})), QStringList{"In series"});
    EXPECT_EQ(titles(ShelfQuery({.search = QStringLiteral("horror")})), QStringList{"Categorised"});
    // Description, publisher and notes are not searched.
    for (const char *text : {"spice", "chilton", "leeds"})
        EXPECT_EQ(titles(ShelfQuery({.search = QString::fromLatin1(text)})), QStringList{}) << text;
    // The no-break space and the ideographic space are trimmed like ASCII blanks. What is left is
    // empty, so all seven copies added above are counted.
    EXPECT_EQ(page(ShelfQuery({.search = QStringLiteral(" \u00a0\u3000")})).total(), 7) << "blanks only: no search";
    // Values are bound, never spliced into the SQL.
    EXPECT_EQ(page(ShelfQuery({.search = QStringLiteral("') OR 1=1 --")})).total(), 0);
}

// Author and genre match anywhere in the text. Shelf name, location and tag must equal the whole
// value, after blanks are trimmed and case is folded on both sides.
TEST_F(ShelfQueryServiceTest, TextFiltersMatchSubstringsOrExactValues)
{
    add(QStringLiteral("Hobbit"), {.authors = QStringLiteral("J. R. R. Vorodiv"), .categories = QStringLiteral("Fantasy")});
    add(QStringLiteral("Other"), {.authors = QStringLiteral("Ames")});
    const Book spaced = add(QStringLiteral("Spaced"));
    // The blanks sit in the stored values here, a tab and a no-break space among them, so trimming
    // the filter text alone would not find this copy. The second tag is a JSON number, which the
    // filter text "7" has to match.
    setExtensions(spaced.uuid,
                  {{"shelfName", " fiction\u00a0"}, {"physicalLocation", "\tStudy "}, {"tags", {" Signed ", 7}}});
    // The counterexample for exact matching: "Fiction A", "Study B" and "Signed copy" all contain
    // the filter texts used below, so a substring match would return this copy as well.
    const Book longer = add(QStringLiteral("Longer"));
    setExtensions(longer.uuid, {{"shelfName", "Fiction A"}, {"physicalLocation", "Study B"}, {"tags", {"Signed copy"}}});

    EXPECT_EQ(titles(ShelfQuery({.author = QStringLiteral("vorod")})), QStringList{"Hobbit"});
    EXPECT_EQ(titles(ShelfQuery({.genre = QStringLiteral(" fanta ")})), QStringList{"Hobbit"});
    EXPECT_EQ(titles(ShelfQuery({.shelfName = QStringLiteral("Fiction")})), QStringList{"Spaced"});
    EXPECT_EQ(titles(ShelfQuery({.physicalLocation = QStringLiteral("study")})), QStringList{"Spaced"});
    EXPECT_EQ(titles(ShelfQuery({.tag = QStringLiteral("SIGNED")})), QStringList{"Spaced"});
    EXPECT_EQ(titles(ShelfQuery({.tag = QStringLiteral("7")})), QStringList{"Spaced"});
    EXPECT_EQ(page(ShelfQuery({.shelfName = QStringLiteral("  ")})).total(), 4) << "a blank filter is none";
}

// One copy per ownership state and list, plus a deleted one. The sold and the deleted copy must
// not turn up under any of the switches tried here.
TEST_F(ShelfQueryServiceTest, OwnershipListsAndSwitches)
{
    add(QStringLiteral("Active"));
    setColumns(add(QStringLiteral("Loaned")), "ownership_state = 1");
    setColumns(add(QStringLiteral("Sold")), "ownership_state = 2");
    add(QStringLiteral("Wish"), {.list = BookList::wishlist});
    setColumns(add(QStringLiteral("Wish loaned"), {.list = BookList::wishlist}), "ownership_state = 1");
    setColumns(add(QStringLiteral("Removed")), "deleted = 1");

    const auto sorted = [](QStringList l) {
        l.sort();
        return l;
    };
    EXPECT_EQ(titles(ShelfQuery()), QStringList{"Active"});
    // The loaned switch narrows the shelf to loaned copies, whereas includeLoaned below adds them
    // to the active ones.
    EXPECT_EQ(titles(ShelfQuery({.loaned = true})), QStringList{"Loaned"});
    EXPECT_EQ(sorted(titles(ShelfQuery({.includeLoaned = true}))), (QStringList{"Active", "Loaned"}));
    // On the wishlist includeLoaned changes nothing: "Wish loaned" stays out, and only the loaned
    // switch in the next check brings it up.
    EXPECT_EQ(titles(ShelfQuery({.list = BookList::wishlist, .includeLoaned = true})), QStringList{"Wish"});
    EXPECT_EQ(titles(ShelfQuery({.list = BookList::wishlist, .loaned = true})), QStringList{"Wish loaned"});
}

TEST_F(ShelfQueryServiceTest, StatusRatingAndCoverSwitches)
{
    // Ratings of NULL, 0 and -1 all have to count as unrated; 0.5 is the smallest rating used here
    // that counts as one.
    setColumns(add(QStringLiteral("Null")), "status = 0");
    setColumns(add(QStringLiteral("Zero")), "rating = 0, status = 1");
    setColumns(add(QStringLiteral("Negative")), "rating = -1, status = 2");
    setColumns(add(QStringLiteral("Rated")), "rating = 0.5, status = 2");
    const Book remote = add(QStringLiteral("Remote cover"));
    setExtensions(remote.uuid, {{"remoteCover", {{"hash", "abc"}}}});
    const Book nullRemote = add(QStringLiteral("Null remote"));
    // The key is present but holds null, which must count the same as having no remote cover.
    setExtensions(nullRemote.uuid, {{"remoteCover", nullptr}});
    add(QStringLiteral("Url cover"), {.coverUrl = QStringLiteral("https://c.example.org/1.jpg")});
    add(QStringLiteral("Local cover"), {.localCoverPath = QStringLiteral("assets/1.jpg")});
    add(QStringLiteral("Empty url"), {.coverUrl = QStringLiteral("")});

    const auto sorted = [](QStringList l) {
        l.sort();
        return l;
    };
    // Nine copies were added and only "Rated" has a rating above zero, which leaves eight.
    EXPECT_EQ(page(ShelfQuery({.unrated = true})).total(), 8);
    EXPECT_FALSE(titles(ShelfQuery({.unrated = true})).contains("Rated"));
    // Several statuses widen the result: a copy passes if it has either of them, here status 1 or
    // 2.
    EXPECT_EQ(sorted(titles(ShelfQuery({.statuses = {ReadingStatus::read, ReadingStatus::reading}}))),
              (QStringList{"Negative", "Rated", "Zero"}));
    // Different filters narrow each other. "Negative" and "Rated" both have status 2, but only the
    // first is also unrated.
    EXPECT_EQ(sorted(titles(ShelfQuery({.statuses = {ReadingStatus::read}, .unrated = true}))),
              QStringList{"Negative"});
    // An empty cover URL counts as no cover. A remote cover record, a URL or a local path is each
    // enough to drop a copy from this list.
    EXPECT_EQ(sorted(titles(ShelfQuery({.noCover = true}))),
              (QStringList{"Empty url", "Negative", "Null", "Null remote", "Rated", "Zero"}));
}

// Thirteen copies are added and eight must come back. The other five have a value: two manual
// ones, two automatic ones and one taken from the server copy.
TEST_F(ShelfQueryServiceTest, UnvaluedKeepsOnlyCopiesWithoutACurrentValue)
{
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 86'400'000;
    const qint64 past = QDateTime::currentMSecsSinceEpoch() - 1000;
    // The expiry is passed as Json and not as a number, so that a case below can store text in its
    // place.
    const auto valuation = [](const char *status, const char *amount, const char *currency, Json expires) {
        return Json{{"status", status},
                    {"automatic", {{"amount", amount}, {"currency", currency}}},
                    {"expiresAt", expires}};
    };

    // A manual value of zero is still a value, so this copy must not be listed as unvalued.
    setColumns(add(QStringLiteral("Manual zero")), "estimated_value = 0");
    setColumns(add(QStringLiteral("Manual")), "estimated_value = 12.5");
    add(QStringLiteral("Nothing"));
    const Book current = add(QStringLiteral("Automatic"));
    setExtensions(current.uuid, {{"valuation", valuation("available", "12.34", "USD", future)}});
    const Book noExpiry = add(QStringLiteral("No expiry"));
    // An expiry that is not a number does not expire the valuation: this copy counts as valued.
    setExtensions(noExpiry.uuid, {{"valuation", valuation("available", "1.00", "USD", "soon")}});
    const Book expired = add(QStringLiteral("Expired"));
    setExtensions(expired.uuid, {{"valuation", valuation("available", "12.34", "USD", past)}});
    const Book pending = add(QStringLiteral("Pending"));
    setExtensions(pending.uuid, {{"valuation", valuation("pending", "12.34", "USD", future)}});
    const Book euro = add(QStringLiteral("Euro"));
    setExtensions(euro.uuid, {{"valuation", valuation("available", "12.34", "EUR", future)}});
    const Book leadingZero = add(QStringLiteral("Leading zero"));
    // The amount has to be in plain decimal form; with a leading zero the whole valuation is
    // ignored.
    setExtensions(leadingZero.uuid, {{"valuation", valuation("available", "012.34", "USD", future)}});
    const Book text = add(QStringLiteral("Text valuation"));
    setExtensions(text.uuid, {{"valuation", "not an object"}});
    // A server copy of the same edition (ISBN-10 form there) keeps its valuation;
    // another format or ISBN here makes it another edition.
    const Book same = add(QStringLiteral("Same edition"), {.isbn = QStringLiteral("9780306406157")});
    // 0-306-40615-2 and 9780306406157 are the same edition once both are in canonical form, and
    // the formats agree after the next call, so the server's 5.00 counts for this copy.
    setShadow(same.uuid, 3,
              {{"isbn", "0-306-40615-2"}, {"format", "hardcover"},
               {"valuation", valuation("available", "5.00", "USD", future)}});
    setExtensions(same.uuid, {{"format", "hardcover"}});
    const Book otherFormat = add(QStringLiteral("Other format"), {.isbn = QStringLiteral("9780306406157")});
    setShadow(otherFormat.uuid, 3,
              {{"isbn", "9780306406157"}, {"format", "hardcover"},
               {"valuation", valuation("available", "5.00", "USD", future)}});
    setExtensions(otherFormat.uuid, {{"format", "paperback"}});
    // Neither side names a format here, so the ISBN alone makes the difference.
    const Book otherIsbn = add(QStringLiteral("Other ISBN"), {.isbn = QStringLiteral("9780141036144")});
    setShadow(otherIsbn.uuid, 3,
              {{"isbn", "9780306406157"}, {"valuation", valuation("available", "5.00", "USD", future)}});

    QStringList got = titles(ShelfQuery({.unvalued = true}));
    // The sort is case sensitive, which puts "Other ISBN" before "Other format" in the expected
    // list.
    got.sort();
    EXPECT_EQ(got, (QStringList{"Euro", "Expired", "Leading zero", "Nothing", "Other ISBN", "Other format",
                                "Pending", "Text valuation"}));
}

TEST_F(ShelfQueryServiceTest, ValueCteGivesCentsPerCopy)
{
    // 0.125 is exact in binary, so it gives a true half: 12.5 cents, expected as 13.
    const Book manual = setColumns(add(QStringLiteral("Manual")), "estimated_value = 0.125");
    const Book automatic = add(QStringLiteral("Automatic"));
    setExtensions(automatic.uuid, {{"valuation", {{"status", "available"},
                                                  {"automatic", {{"amount", "1000000.00"}, {"currency", "USD"}}}}}});
    // Records that are no JSON count as absent rather than failing every copy's value.
    const Book broken = setColumns(add(QStringLiteral("Broken")), "estimated_value = 2");
    const Book brokenShadow = add(QStringLiteral("Broken server copy"));
    sql([&](Connection &c) {
        // The extension record is cut off in the middle, yet the manual value of 2 must still come
        // out as 200 cents.
        c.execute("INSERT OR REPLACE INTO book_extensions(uuid, record) VALUES(?, '{\"valuation\":')", broken.uuid);
        c.execute("INSERT OR REPLACE INTO server_book_shadows(uuid, revision, record) VALUES(?, 1, 'nope')", brokenShadow.uuid);
    });
    const auto minor = sql([](Connection &c) {
        // The current time is the one value bound to the statement. Ordering by id puts the rows
        // in the order the copies were added, which the indexes below rely on.
        Statement s = c.query(InventoryValueSql::cte() + "SELECT id, minor FROM valued ORDER BY id",
                              QDateTime::currentMSecsSinceEpoch());
        std::vector<std::pair<qint64, std::optional<qint64>>> out;
        while (s.step())
            out.emplace_back(s.int64(0), s.optionalInt64(1));
        return out;
    });
    ASSERT_EQ(minor.size(), 4u);
    EXPECT_EQ(minor[0], std::make_pair(manual.id, std::optional<qint64>(13))) << "halves round away from zero";
    EXPECT_EQ(minor[1], std::make_pair(automatic.id, std::optional<qint64>(100'000'000)));
    EXPECT_EQ(minor[2], std::make_pair(broken.id, std::optional<qint64>(200)));
    // A copy without a value keeps its row with a NULL amount, which is different from an amount
    // of zero.
    EXPECT_EQ(minor[3], std::make_pair(brokenShadow.id, std::optional<qint64>()));
}

// The application's function supplies the expected result, so the test pins agreement and no fixed
// values. A change to the ISBN rules has to be made in the SQL expression and in the SQL function
// too.
TEST_F(ShelfQueryServiceTest, SqlCanonicalIsbnAgreesWithTheApplication)
{
    // Valid and broken forms side by side. For 9780306406157 the digits weighted 1 and 3 in turn
    // add up to 100, a multiple of ten; ending in 8 they give 101 and the check digit is wrong.
    // Others have a digit too many or too few, an X in the wrong place, or unusual blanks at the
    // end.
    const QStringList inputs = {
        "9780306406157", "978-0-306-40615-7", "0-306-40615-2", "0306406152", " 0306406152\u3000",
        "080442957X",    "080442957x",        "9780306406158", "0306406153",  "9790000000001",
        "9770306406156", "978030640615",      "",            "abc",         "12345678X0",
        "0-306-40615-2\u0085", "97803064061570", "X306406152",
    };
    // The input is normalised in the inner SELECT, and the canonical form is then computed from
    // its column x.
    const std::string sql = "SELECT " +
                            InventoryValueSql::canonicalIsbn("x") + " FROM (SELECT " +
                            InventoryValueSql::normalizedIsbn("?") + " AS x)";
    for (const QString &input : inputs) {
        SCOPED_TRACE(input.toStdString());
        // The local string named sql hides the fixture's method, hence the explicit this.
        const auto got = this->sql([sql, input](Connection &c) { return c.queryText(sql, input); });
        EXPECT_EQ(got, canonicalIsbn13(input));
        // The SQL function gets the raw input, so it has to do the normalising by itself.
        const auto function =
            this->sql([input](Connection &c) { return c.queryText("SELECT veltrane_isbn13(?)", input); });
        EXPECT_EQ(function, got);
    }
}

TEST_F(ShelfQueryServiceTest, PagingSortingAndTotals)
{
    sql([](Connection &c) {
        c.transaction([&] {
            for (int i = 0; i < 250; ++i) {
                // With ids starting at 1, the copy with id i + 1 gets author number 249 - i, so
                // author order is the reverse of id order: id 250 has A000.
                BooksTable::insertBook(c, BooksCompanion::insert(i % 2 ? QStringLiteral("same") : QStringLiteral("Same"),
                                                                 BookList::library, false,
                                                                 {.authors = QStringLiteral("A%1").arg(249 - i, 3, 10, QLatin1Char('0'))}));
            }
            // Distinct creation times make the default order definite. Ids divisible by 3 become
            // unrated, 83 of the 250, and the others are rated 0 to 4.
            c.execute("UPDATE books SET created_at = 1000 + id, rating = CASE WHEN id % 3 = 0 THEN NULL ELSE id % 5 END");
        });
    });

    const ShelfPage middle = page(ShelfQuery({.offset = 200}));
    EXPECT_EQ(middle.total(), 250);
    EXPECT_EQ(middle.offset(), 200);
    EXPECT_EQ(middle.books().size(), 50);
    // An offset past the last row gives no books but still the full total.
    const ShelfPage beyond = page(ShelfQuery({.offset = 300}));
    EXPECT_EQ(beyond.total(), 250);
    EXPECT_TRUE(beyond.books().isEmpty());
    EXPECT_EQ(page(ShelfQuery({.pageSize = 10})).books().size(), 100) << "a page is 100 rows";

    // Newest first by default.
    const QList<Book> newest = page(ShelfQuery()).books();
    // Creation time rises with the id, so the first 100 rows are ids 250 down to 151.
    EXPECT_EQ(newest.first().id, 250);
    EXPECT_EQ(newest.last().id, 151);
    // Equal titles (case folded) come in ascending id order.
    const QList<Book> byTitle = page(ShelfQuery({.sort = QStringLiteral("titleAsc"), .offset = 100})).books();
    for (qsizetype i = 0; i < byTitle.size(); ++i)
        EXPECT_EQ(byTitle[i].id, 101 + i);
    const QList<Book> byAuthor = page(ShelfQuery({.sort = QStringLiteral("authorAsc")})).books();
    EXPECT_EQ(byAuthor.first().authors, "A000");
    EXPECT_EQ(byAuthor.first().id, 250);
    // Highest rating first, unrated last, ties by id.
    const QList<Book> byRating = page(ShelfQuery({.sort = QStringLiteral("ratingDesc")})).books();
    // Id 4 is the lowest id rated 4: it is not divisible by 3, and 4 % 5 is 4.
    EXPECT_EQ(byRating.first().rating, 4.0);
    EXPECT_EQ(byRating.first().id, 4);
    // The 167 rated copies fill the rows before offset 167, so a page from 200 on holds only
    // unrated ones.
    const QList<Book> lastRated = page(ShelfQuery({.sort = QStringLiteral("ratingDesc"), .offset = 200})).books();
    EXPECT_FALSE(lastRated.last().rating);
}

// Nothing listens to the watch here: the error has to be thrown by the call itself and not
// delivered later through the error callback.
TEST_F(ShelfQueryServiceTest, NegativeOffsetFailsAtOnce)
{
    const QString message = messageOf<ArgumentError>([&] { repo.watchShelfPage(ShelfQuery({.offset = -100})); });
    EXPECT_EQ(message, "Invalid shelf page.");
}

TEST_F(ShelfQueryServiceTest, WatchDeliversANewPageAfterEveryWrite)
{
    const Book dune = add(QStringLiteral("Dune"));
    std::vector<ShelfPage> pages;
    QObject context;
    repo.watchShelfPage(ShelfQuery({.shelfName = QStringLiteral("Hall")}))
        .listen(&context, [&](const ShelfPage &p) { pages.push_back(p); });
    // The empty first page must have arrived before the patch is applied; otherwise the first page
    // could already show the change.
    ASSERT_TRUE(waitUntil([&] { return pages.size() == 1; }));
    EXPECT_EQ(pages[0].total(), 0);

    // An extension key changed through a patch refreshes the shelf.
    runTask(repo.applyPatch(dune.uuid, {{"shelfName", "Hall"}}));
    // Waits for what the latest page holds and not for a number of pages, so extra deliveries in
    // between do no harm.
    ASSERT_TRUE(waitUntil([&] { return !pages.empty() && pages.back().total() == 1; }));
    EXPECT_EQ(pages.back().books().first().uuid, dune.uuid);
}
