/*
 * Checks the library's summary figures, top lists, next-read pick and live feed against a real
 * database. The figures are computed twice: once by the service and once by slow, direct SQL kept
 * here, and the two must agree on the same data and the same clock reading. The feed tests run on
 * a fake timer and a clock the test moves by hand, and they block the database worker with a
 * semaphore to fix the order of loads, writes, pauses and cancels. Loads are asynchronous, so a
 * test first waits for the expected result and then lets the feed settle before asserting that no
 * further load was started.
 */
#include "data/books/repository_fixture.h"

#include "data/books/inventory_value_sql.h"
#include "data/db/schema.h"
#include "data/stats/insights_summary_service.h"
#include "data/models/money.h"
#include "support/drain.h"
#include "support/library_generator.h"
#include "util/errors.h"

#include <QDateTime>
#include <QCoreApplication>
#include <QSemaphore>

using namespace veltrane;
using namespace veltrane::test;

namespace {

using TopList = InsightsSummaryService::TopList;

// The plain statements over the value expression, as the figures are
// defined: the service must give the same numbers however it computes them.
struct PlainFigures {
    // Compared position by position with countsOf(), so both must keep the column order of
    // kPlainAggregate; index 8 is total_minor.
    std::vector<qint64> counts; // total … pages_read, in the summary's order
    TopList authors;
    TopList genres;
};

// Reads from `valued`, which the text of InventoryValueSql::cte() put in front must define. SUM
// over no rows gives NULL, hence the outer COALESCE that turns an empty library into zeros.
// Ownership states 0 and 1 on list 0 count as owned, and `loaned` is the part of those in state 1.
const char *const kPlainAggregate =
    "SELECT COUNT(*) AS total,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) THEN 1 ELSE 0 END),0) AS owned,"
    "COALESCE(SUM(CASE WHEN list=1 THEN 1 ELSE 0 END),0) AS wishlist,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND status=2 THEN 1 ELSE 0 END),0) AS read,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND status=1 THEN 1 ELSE 0 END),0) AS reading,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND status=0 THEN 1 ELSE 0 END),0) AS unread,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state=1 THEN 1 ELSE 0 END),0) AS loaned,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND minor IS NOT NULL THEN 1 ELSE 0 END),0) AS valued,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) THEN COALESCE(minor,0) ELSE 0 END),0) AS total_minor,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND rating>0 THEN 1 ELSE 0 END),0) AS rated,"
    "COUNT(DISTINCT CASE WHEN list=0 AND ownership_state IN (0,1) AND COALESCE(series,'')<>'' THEN series END) AS series,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) THEN COALESCE(page_count,0) ELSE 0 END),0) AS pages_owned,"
    "COALESCE(SUM(CASE WHEN list=0 AND ownership_state IN (0,1) AND status=2 THEN COALESCE(page_count,0) ELSE 0 END),0) "
    "AS pages_read FROM valued";

// Builds the character set for SQL trim() as char(9)||char(10)||... from code points, so no
// invisible characters stand in the source. The zero width space, 8203, is not in the set: a name
// that starts with it stays a different name.
std::string plainTrim()
{
    std::string chars;
    for (int c : {9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201,
                  8202, 8232, 8233, 8239, 8287, 12288, 65279})
        chars += (chars.empty() ? "" : "||") + std::string("char(") + std::to_string(c) + ")";
    return chars;
}

// Splits a comma-separated column recursively, one piece a step. 'Zed, Amy' starts as rest 'Zed,
// Amy,', then gives position 1 'Zed' with rest ' Amy,', then position 2 'Amy' with rest '', which
// ends it. The added comma lets the last piece end like the others. Ties in count go to the
// smallest id and position, zero-padded to 20 digits so that comparing them as text orders them as
// numbers. The column name is pasted into the statement, so pass only a fixed identifier.
std::string plainTop(const std::string &column)
{
    return "WITH RECURSIVE split(id,position,value,rest) AS (SELECT id,0,''," + column +
           "||',' FROM books WHERE deleted=0 AND list=0 AND ownership_state IN (0,1) AND " + column +
           " IS NOT NULL UNION ALL SELECT id,position+1,trim(substr(rest,1,instr(rest,',')-1)," + plainTrim() +
           "),substr(rest,instr(rest,',')+1) FROM split WHERE rest<>'') "
           "SELECT value,COUNT(*) AS n,MIN(printf('%020d:%020d',id,position)) AS first FROM split "
           "WHERE value<>'' GROUP BY value ORDER BY n DESC,first,value LIMIT 5";
}

// Finds owned values whose hundredfold lies within a billionth of a half cent, the only place
// where SQL's round() and Money may differ. It returns at most 200 rows above the given id, so the
// caller has to page through them.
const char *const kPlainHalfCentRows =
    "SELECT id,estimated_value,CAST(round(estimated_value*100) AS INTEGER) AS sql_minor FROM books "
    "WHERE deleted=0 AND list=0 AND ownership_state IN (0,1) AND id>? AND estimated_value BETWEEN 0 AND 1000000 "
    "AND abs(estimated_value*100-CAST(estimated_value*100 AS INTEGER)) BETWEEN 0.499999999 AND 0.500000001 "
    "ORDER BY id LIMIT 200";

// Sums what Money gives minus what SQL rounding gives over the half-cent rows. For 1.115 the
// product 1.115*100 comes out as 111.5 and SQL rounds it to 112, while Money reads 111, so the row
// adds -1. For 0.125 both give 13 and the row adds nothing.
qint64 plainCorrection(Connection &c)
{
    qint64 correction = 0;
    qint64 after = 0;
    // Goes on until a page comes back empty, so a last page of fewer than 200 rows costs one more
    // query.
    for (bool any = true; any;) {
        any = false;
        Statement rows = c.query(kPlainHalfCentRows, after);
        while (rows.step()) {
            any = true;
            // Moves the page start past this row; without it the same page would be read forever.
            after = rows.int64(0);
            correction += Money::fromLegacy(rows.real(1)).cents() - rows.int64(2);
        }
    }
    return correction;
}

// Computes the reference figures. The time is bound into the value expression, so it must be the
// instant the service used, or automatic values could expire in one result and not in the other.
PlainFigures plainFigures(Connection &c, qint64 nowMs)
{
    PlainFigures f;
    Statement row = c.query(InventoryValueSql::cte() + kPlainAggregate, nowMs);
    // An aggregate without GROUP BY yields exactly one row, even over an empty table, so one step
    // is enough.
    row.step();
    for (int i = 0; i < 13; ++i)
        f.counts.push_back(row.int64(i));
    // Only the money total needs correcting: rounding changes a value's cents, not whether the
    // copy has a value.
    f.counts[8] += plainCorrection(c);
    // Genres are stored in the column named categories.
    for (auto [column, list] : {std::pair{"authors", &f.authors}, std::pair{"categories", &f.genres}}) {
        Statement s = c.query(plainTop(column));
        while (s.step())
            list->append({s.text(0), s.int64(1)});
    }
    return f;
}

// Must list the fields in the order of kPlainAggregate, or equal figures would be compared with
// the wrong ones.
std::vector<qint64> countsOf(const InsightsSummary &s)
{
    return {s.total,  s.owned,      s.wishlist,   s.read,   s.reading,    s.unread,   s.loaned,
            s.valued, s.totalMinor, s.rated,      s.series, s.pagesOwned, s.pagesRead};
}

// Builds the extension JSON of an automatic valuation. The amount is text, so malformed spellings
// can be passed as they are, and expiresAt is in milliseconds on the same clock as nowMs. The
// result is wrapped in a "valuation" key; callers that need the inner object take it out again.
Json valuation(const char *amount, const char *currency, qint64 expiresAt, const char *status = "available")
{
    Json v = Json::object();
    v["status"] = status;
    v["automatic"] = Json{{"amount", amount}, {"currency", currency}};
    v["expiresAt"] = expiresAt;
    return Json{{"valuation", v}};
}

// A fake minute's timer: the test fires it.
struct FakeTimer {
    std::chrono::milliseconds interval{0};
    std::function<void()> tick;
    // Weak, so that the fake does not keep the timer alive: once the feed drops its handle,
    // running() turns false.
    std::weak_ptr<void> handle;
    bool running() const { return !handle.expired(); }
    void fire() const
    {
        // A stopped timer stays silent even though its callback is still stored here.
        if (running() && tick)
            tick();
    }
    // The returned function captures this object, which must therefore stay in place for as long
    // as the function can be called. Starting again overwrites the interval, callback and handle,
    // so only the latest timer is tracked.
    InsightsSummaryService::StartTimer starter()
    {
        return [this](std::chrono::milliseconds i, std::function<void()> t) {
            interval = i;
            tick = std::move(t);
            // The integer's value is unused; only its lifetime matters, as the sign that the timer
            // is held.
            auto h = std::make_shared<int>(0);
            handle = h;
            return std::shared_ptr<void>(h);
        };
    }
};

// Gives each test a service over the fixture's database, with nowMs as its clock and `timer` as
// its minute timer.
class InsightsSummaryTest : public RepositoryFixture {
protected:
    // The deleter does nothing because the fixture keeps ownership of the database; a pointer from
    // here must not be used after the fixture is gone.
    std::shared_ptr<AppDatabase> shared() { return std::shared_ptr<AppDatabase>(db.get(), [](AppDatabase *) {}); }
    InsightsSummaryService service()
    {
        // The clock reads nowMs at each call, so changing the member moves time for services and
        // watches that already exist.
        return InsightsSummaryService(shared(), {[this] { return nowMs; }, timer.starter()});
    }
    InsightsSummary load() { return runTask(service().load()); }
    // Loads through the service and through the plain statements with the same time, then compares
    // the counts and both top lists, including their order.
    void expectAsPlain()
    {
        const qint64 now = nowMs;
        const InsightsSummary s = load();
        const PlainFigures plain = sql([now](Connection &c) { return plainFigures(c, now); });
        EXPECT_EQ(countsOf(s), plain.counts);
        EXPECT_EQ(s.topAuthors, plain.authors);
        EXPECT_EQ(s.topGenres, plain.genres);
    }
    // Holds the database worker until the returned semaphore is released.
    std::shared_ptr<QSemaphore> holdWorker()
    {
        // The job shares ownership of the semaphore, so it stays valid while the worker waits on
        // it. Work queued later waits behind this job, so a test has to release the gate before it
        // waits for a result.
        auto gate = std::make_shared<QSemaphore>(0);
        (void)db->run([gate](Connection &) { gate->acquire(); });
        return gate;
    }

    // Waits until nothing can start another load of `watch`: the notices of
    // the writes so far have arrived, and the quiet time they started, or
    // the load under way, has ended. A load that should not come would have
    // started by then.
    bool feedSettled(const InsightsSummaryWatch &watch)
    {
        const auto still = [&] { return !watch.changePending() && !watch.isBusy(); };
        // The second drain and the last check catch a notice that arrived while the first wait was
        // ending. The result is false if the feed is still busy after 30 seconds, so assert on it.
        return drainDatabase(*db) && waitUntil(still, std::chrono::seconds(30)) && drainDatabase(*db) && still();
    }

    qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    FakeTimer timer;
};

// One listener on a watch, counting what arrives.
struct Listener {
    std::vector<InsightsSummary> values;
    std::vector<QString> errors;
    void attach(InsightsSummaryWatch &watch)
    {
        // The callbacks capture this listener's address, so results go to this object and not to a
        // copy of it.
        watch.listen([this](const InsightsSummary &s) { values.push_back(s); },
                     [this](std::exception_ptr e) {
                         // Rethrowing is the way to get at the exception behind the pointer.
                         // VeltraneError comes first so that its own message is recorded.
                         try {
                             std::rethrow_exception(e);
                         } catch (const VeltraneError &error) {
                             errors.push_back(error.message());
                         } catch (const std::exception &error) {
                             errors.push_back(QString::fromUtf8(error.what()));
                         }
                     });
    }
};


} // namespace

// Over a generated library with every kind of value and awkward text added,
// the figures are those of the plain statements.
TEST_F(InsightsSummaryTest, FiguresEqualThePlainStatements)
{
    sql([](Connection &c) { generateLibrary(c, {.copies = 1500}); });
    // One day ahead, so these valuations cannot expire during the test; `past` lies one second
    // back and has already expired.
    const qint64 future = nowMs + 86'400'000;
    const qint64 past = nowMs - 1000;

    setColumns(add(QStringLiteral("Manual")), "estimated_value=12.5");
    setColumns(add(QStringLiteral("Legacy tie")), "estimated_value=1.115");
    // 0.125 has an exact binary form, so its 12.5 cents are a true tie, unlike 1.115 and 2.675,
    // which are stored slightly below theirs.
    setColumns(add(QStringLiteral("Eighth")), "estimated_value=0.125");
    setColumns(add(QStringLiteral("Half cents")), "estimated_value=2.675, ownership_state=1");
    setColumns(add(QStringLiteral("Too much")), "estimated_value=2000000");
    const Book automatic = add(QStringLiteral("Automatic"), {.isbn = QStringLiteral("9780306406157")});
    setExtensions(automatic.uuid, valuation("14.99", "USD", future));
    const Book expired = add(QStringLiteral("Expired"));
    setExtensions(expired.uuid, valuation("9.99", "USD", past));
    // The book's ISBN and the one beside the shadow's valuation name different editions. In the
    // next case 0-306-40615-2 and 978-0-306-40615-7 are the ten and thirteen digit forms of the
    // same number.
    const Book otherEdition = add(QStringLiteral("Other edition"), {.isbn = QStringLiteral("0-306-40615-2")});
    setShadow(otherEdition.uuid, 2, Json{{"isbn", "9780140449136"}, {"valuation", valuation("7.00", "USD", future)["valuation"]}});
    const Book sameEdition = add(QStringLiteral("Same edition"), {.isbn = QStringLiteral("0-306-40615-2")});
    setShadow(sameEdition.uuid, 2, Json{{"isbn", "978-0-306-40615-7"}, {"valuation", valuation("8.00", "USD", future)["valuation"]}});
    const Book euro = add(QStringLiteral("Euro"));
    setExtensions(euro.uuid, valuation("5.00", "EUR", future));
    // One decimal, a leading zero, a comma and no decimals at all: spellings on which the two
    // computations could easily part.
    for (const char *malformed : {"5.5", "05.00", "5,00", "500"}) {
        const Book b = add(QString::fromLatin1(malformed));
        setExtensions(b.uuid, valuation(malformed, "USD", future));
    }
    // The plain aggregate compares the series with '' without trimming it, so a name made only of
    // blanks counts as a series.
    add(QStringLiteral("Blank series"), {.series = QStringLiteral("   ")});
    add(QStringLiteral("Twice"), {.authors = QStringLiteral("Ann Lee, Ann Lee"), .categories = QStringLiteral("History, history")});
    // The no-break and ideographic spaces are trimmed away, but the zero width space is kept, so
    // these are two different authors. The blank pieces in the categories are dropped.
    add(QStringLiteral("Odd blanks"), {.authors = QString::fromUtf8("\u00a0Ann Lee\u3000, \u200bAnn Lee"),
                                       .categories = QStringLiteral(" , ,History")});
    setColumns(add(QStringLiteral("Sold"), {.authors = QStringLiteral("Sold Author")}),
               "ownership_state=2, estimated_value=3");

    {
        SCOPED_TRACE("through the insights index");
        expectAsPlain();
    }
    // A file on which the index could not be built: the rows themselves.
    sql([](Connection &c) { c.exec(std::string("DROP INDEX ") + Schema::insightsIndex); });
    {
        SCOPED_TRACE("without the insights index");
        expectAsPlain();
    }
}

// Stored dollars read as Money reads them: an exact tie in the decimal text
// goes up, a binary value just below the tie goes down.
TEST_F(InsightsSummaryTest, ManualValuesCountAsMoneyReadsThem)
{
    struct Case {
        double value;
        qint64 cents;
    };
    // 1.115 and 2.675 are stored just below the tie and go down to 111 and 267, while 0.125 is an
    // exact tie and goes up to 13. Zero still counts as a value, and 1000000 is the upper end of
    // the range the half-cent query covers.
    for (const Case &c : {Case{1.115, 111}, Case{0.125, 13}, Case{2.675, 267}, Case{12.5, 1250}, Case{0, 0},
                          Case{1000000, 100000000}}) {
        const Book b = add(QStringLiteral("Valued"));
        // Seventeen significant digits are enough to bring back the same double; fewer could move
        // a value across the tie.
        setColumns(b, "estimated_value=" + QString::number(c.value, 'g', 17).toStdString());
        const InsightsSummary s = load();
        EXPECT_EQ(s.valued, 1) << c.value;
        EXPECT_EQ(s.totalMinor, c.cents) << c.value;
        // Removes the copy from the figures, so the next case again finds exactly one valued copy.
        setColumns(b, "deleted=1");
    }
}

TEST_F(InsightsSummaryTest, WhatCountsAsOwned)
{
    // An empty library gives zeros, empty lists and no next read, not an error.
    const InsightsSummary none = load();
    EXPECT_EQ(countsOf(none), std::vector<qint64>(13, 0));
    EXPECT_TRUE(none.topAuthors.isEmpty());
    EXPECT_TRUE(none.topGenres.isEmpty());
    EXPECT_FALSE(none.nextRead);

    // A wished book counts in the total and the wishlist, but its price and its author stay out of
    // the owned figures.
    setColumns(add(QStringLiteral("Wished"), {.list = BookList::wishlist, .authors = QStringLiteral("W")}),
               "estimated_value=4");
    InsightsSummary wishlistOnly = load();
    EXPECT_EQ(wishlistOnly.total, 1);
    EXPECT_EQ(wishlistOnly.wishlist, 1);
    EXPECT_EQ(wishlistOnly.owned, 0);
    EXPECT_EQ(wishlistOnly.valued, 0);
    EXPECT_TRUE(wishlistOnly.topAuthors.isEmpty());

    // Lent copies (state 1) are still owned, while the sold one (state 2) only adds to the total.
    // Hence the total of 3 with the wished book, but 500 cents and 300 pages from the lent copy
    // alone.
    setColumns(add(QStringLiteral("Lent"), {.pageCount = 300}), "ownership_state=1, status=2, estimated_value=5, rating=3");
    setColumns(add(QStringLiteral("Sold"), {.pageCount = 200}), "ownership_state=2, status=2, estimated_value=5, rating=3");
    const InsightsSummary s = load();
    EXPECT_EQ(s.total, 3);
    EXPECT_EQ(s.owned, 1);
    EXPECT_EQ(s.loaned, 1);
    EXPECT_EQ(s.read, 1);
    EXPECT_EQ(s.rated, 1);
    EXPECT_EQ(s.valued, 1);
    EXPECT_EQ(s.totalMinor, 500);
    EXPECT_EQ(s.pagesOwned, 300);
    EXPECT_EQ(s.pagesRead, 300);
}

TEST_F(InsightsSummaryTest, TopListsCountEveryPieceAndKeepFirstSightingOnTies)
{
    // Pieces are counted, not books: Zed has 1 + 2 = 3 and Amy 1 + 1 = 2. Case matters, so Poetry
    // and poetry are separate, and ties keep the order of first appearance.
    add(QStringLiteral("One"), {.authors = QStringLiteral("Zed, Amy"), .categories = QStringLiteral("Poetry, poetry")});
    add(QStringLiteral("Two"), {.authors = QStringLiteral("Amy, Zed, Zed"), .categories = QStringLiteral(" ,\t, Drama")});
    add(QStringLiteral("Three"), {.authors = QString::fromUtf8("\u3000Bo\u00a0, \u200bBo")});
    const InsightsSummary s = load();
    const TopList authors{{QStringLiteral("Zed"), 3}, {QStringLiteral("Amy"), 2}, {QStringLiteral("Bo"), 1},
                          {QString::fromUtf8("\u200bBo"), 1}};
    EXPECT_EQ(s.topAuthors, authors);
    const TopList genres{{QStringLiteral("Poetry"), 1}, {QStringLiteral("poetry"), 1}, {QStringLiteral("Drama"), 1}};
    EXPECT_EQ(s.topGenres, genres);

    // Ten different genres exist by now, and the list stops at five.
    for (int i = 0; i < 7; ++i)
        add(QStringLiteral("Many"), {.categories = QStringLiteral("G%1").arg(i)});
    EXPECT_EQ(load().topGenres.size(), 5);
}

// Ties go to the lower book id even when the copies are read in another
// order: the shelf's index lists the newest copy first.
TEST_F(InsightsSummaryTest, FirstSightingGoesByBookIdNotByReadingOrder)
{
    // Cy and Di both reach 2. The lower id names Cy first and the higher id names Di first, so an
    // order taken from whichever row is read first would swap them.
    const Book lower = add(QStringLiteral("Lower id"), {.authors = QStringLiteral("Cy, Di"),
                                                        .categories = QStringLiteral("Art")});
    add(QStringLiteral("Higher id"), {.authors = QStringLiteral("Di, Cy, Ed"), .categories = QStringLiteral("Zoo, Art")});
    // Makes the lower id the oldest copy, so that reading newest first meets it last.
    setColumns(lower, "created_at=0");
    const InsightsSummary s = load();
    EXPECT_EQ(s.topAuthors, (TopList{{QStringLiteral("Cy"), 2}, {QStringLiteral("Di"), 2}, {QStringLiteral("Ed"), 1}}));
    EXPECT_EQ(s.topGenres, (TopList{{QStringLiteral("Art"), 2}, {QStringLiteral("Zoo"), 1}}));
    expectAsPlain();
}

// Damaged UTF-8 is grouped by its bytes and trimmed by byte sequences, as
// the SQL does: two different stray bytes are two authors, although both
// read as the same replacement character.
TEST_F(InsightsSummaryTest, DamagedTextGroupsByItsBytes)
{
    // All three start with the bytes of "Ann". The third ends in e28080, the UTF-8 form of U+2000,
    // which is trimmed as a blank and leaves the same bytes as the second. So the e3 author counts
    // 2 and the e2 author 1.
    for (const char *hex : {"416e6ee2", "416e6ee3", "416e6ee3e28080"}) {
        const qint64 id = add(QStringLiteral("Damaged")).id;
        // Casting a blob to TEXT keeps its bytes unchecked, which lets invalid UTF-8 into the
        // column.
        const std::string update = std::string("UPDATE books SET authors=CAST(x'") + hex + "' AS TEXT) WHERE id=?";
        sql([update, id](Connection &c) { c.execute(update, id); });
    }
    const QString shown = QStringLiteral("Ann") + QChar(QChar::ReplacementCharacter);
    EXPECT_EQ(load().topAuthors, (TopList{{shown, 2}, {shown, 1}}));
    expectAsPlain();
}

TEST_F(InsightsSummaryTest, NextReadPrefersTheBestScoredUnreadBook)
{
    // With nothing unread, the book being read is the suggestion; an unread book replaces it even
    // without a rating or pages.
    const Book reading = setColumns(add(QStringLiteral("Being read")), "status=1, rating=5");
    EXPECT_EQ(load().nextRead->id, reading.id);
    const Book plain = add(QStringLiteral("No rating, no pages"));
    EXPECT_EQ(load().nextRead->id, plain.id);
    // At equal rating the shorter book wins, and of two equal ones the book added first.
    setColumns(add(QStringLiteral("Long"), {.pageCount = 1000}), "rating=4");
    const Book shorter = setColumns(add(QStringLiteral("Short"), {.pageCount = 100}), "rating=4");
    setColumns(add(QStringLiteral("Short twin"), {.pageCount = 100}), "rating=4");
    EXPECT_EQ(load().nextRead->id, shorter.id);
    EXPECT_EQ(load().nextRead->title, QStringLiteral("Short"));
}

TEST_F(InsightsSummaryTest, WatchLoadsOnListenOnWritesAndOnTheMinute)
{
    auto watch = service().watch();
    Listener l;
    // Gives work that creating the watch might have queued a chance to run, so that the zero below
    // means something.
    QCoreApplication::processEvents();
    EXPECT_EQ(watch->loadsStarted(), 0) << "nothing runs before a listener";
    l.attach(*watch);
    EXPECT_TRUE(timer.running());
    EXPECT_EQ(timer.interval, std::chrono::milliseconds(60'000));
    ASSERT_TRUE(waitUntil([&] { return l.values.size() == 1; }));
    EXPECT_EQ(l.values.back().total, 0);

    add(QStringLiteral("Written"));
    ASSERT_TRUE(waitUntil([&] { return l.values.size() == 2; }));
    EXPECT_EQ(l.values.back().total, 1);

    // An automatic value that expires changes the figures without a write.
    const Book b = add(QStringLiteral("Expiring"));
    setExtensions(b.uuid, valuation("3.00", "USD", nowMs + 1000));
    // Adding the book and setting its valuation are separate writes that may cause one load or
    // two, so this waits for the figure and not for a number of results.
    ASSERT_TRUE(waitUntil([&] { return !watch->isBusy() && !l.values.empty() && l.values.back().valued == 1; }));
    // Passes the expiry, which was one second ahead. Nothing is written, so only the tick can
    // bring the new figures.
    nowMs += 2000;
    const std::size_t before = l.values.size();
    timer.fire();
    ASSERT_TRUE(waitUntil([&] { return l.values.size() == before + 1; }));
    EXPECT_EQ(l.values.back().valued, 0);
}

// A run of commits in quick succession (a sync pull's pages, an import's
// batches) loads once after the last one, not once between every two: each
// load would hold the serial database worker from the next commit.
TEST_F(InsightsSummaryTest, CommitsInQuickSuccessionLoadOnceAfterTheLast)
{
    auto watch = service().watch();
    Listener l;
    l.attach(*watch);
    ASSERT_TRUE(waitUntil([&] { return l.values.size() == 1 && !watch->isBusy(); }));
    // One job per commit, each notice delivered before the next job, as a
    // pull's pages come.
    for (int i = 0; i < 5; ++i)
        addClean(QStringLiteral("Pulled"));
    // The second load must cover all five commits: one for listening and one for the whole run.
    // Settling afterwards gives an unwanted third load time to show up.
    ASSERT_TRUE(waitUntil([&] { return l.values.size() == 2 && !watch->isBusy(); }));
    ASSERT_TRUE(feedSettled(*watch));
    EXPECT_EQ(watch->loadsStarted(), 2);
    EXPECT_EQ(l.values.size(), 2u);
    EXPECT_EQ(l.values.back().total, 5);
}

TEST_F(InsightsSummaryTest, WritesDuringALoadFoldIntoOneMoreLoad)
{
    auto watch = service().watch();
    Listener l;
    // Taken before the listener attaches, so the first load waits behind the gate and is surely
    // still under way when the notices come.
    auto gate = holdWorker();
    l.attach(*watch);
    ASSERT_TRUE(waitUntil([&] { return watch->isBusy(); }));
    // The notices are emitted by hand because a real write would itself wait behind the gate.
    for (int i = 0; i < 3; ++i)
        emit db->tablesChanged({QStringLiteral("books")});
    timer.fire();
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return l.values.size() == 2 && !watch->isBusy(); }));
    ASSERT_TRUE(feedSettled(*watch));
    EXPECT_EQ(watch->loadsStarted(), 2);
    EXPECT_EQ(l.values.size(), 2u);
}

// A load started before a pause, resume or cancel publishes nothing; a paused
// feed neither loads nor ticks; resumed it loads once.
TEST_F(InsightsSummaryTest, PauseResumeAndCancelDropLateResults)
{
    {
        auto watch = service().watch();
        Listener l;
        auto gate = holdWorker();
        l.attach(*watch);
        ASSERT_TRUE(waitUntil([&] { return watch->isBusy(); }));
        watch->pause();
        EXPECT_FALSE(timer.running());
        gate->release();
        ASSERT_TRUE(waitUntil([&] { return !watch->isBusy(); }));
        EXPECT_TRUE(l.values.empty());
        add(QStringLiteral("While paused"));
        emit db->tablesChanged({QStringLiteral("books")});
        ASSERT_TRUE(feedSettled(*watch));
        EXPECT_EQ(watch->loadsStarted(), 1);

        // Resuming starts load 2, which the gate holds. The next pause and resume make it stale,
        // so load 3 follows it and is the only one to publish, with the book added during the
        // pause.
        gate = holdWorker();
        watch->resume();
        EXPECT_TRUE(timer.running());
        EXPECT_EQ(watch->loadsStarted(), 2);
        watch->pause();
        watch->resume(); // the load under way is stale now: one more follows it
        gate->release();
        ASSERT_TRUE(waitUntil([&] { return l.values.size() == 1 && !watch->isBusy(); }));
        ASSERT_TRUE(feedSettled(*watch));
        EXPECT_EQ(watch->loadsStarted(), 3);
        EXPECT_EQ(l.values.size(), 1u);
        EXPECT_EQ(l.values.back().total, 1);
    }
    {
        auto watch = service().watch();
        Listener l;
        auto gate = holdWorker();
        l.attach(*watch);
        ASSERT_TRUE(waitUntil([&] { return watch->isBusy(); }));
        // Unlike a pause, a cancel is final: neither the later notice nor resume() starts another
        // load.
        watch->cancel();
        EXPECT_FALSE(timer.running());
        gate->release();
        ASSERT_TRUE(waitUntil([&] { return !watch->isBusy(); }));
        emit db->tablesChanged({QStringLiteral("books")});
        watch->resume();
        ASSERT_TRUE(feedSettled(*watch));
        EXPECT_TRUE(l.values.empty());
        EXPECT_EQ(watch->loadsStarted(), 1);
    }
}

TEST_F(InsightsSummaryTest, AFailedLoadReachesTheFeedAndTheNextWriteRecovers)
{
    auto watch = service().watch();
    Listener l;
    l.attach(*watch);
    ASSERT_TRUE(waitUntil([&] { return l.values.size() == 1; }));
    // A page count of the wrong storage class cannot be read into a book.
    const Book b = add(QStringLiteral("Damaged"));
    const qint64 id = b.id;
    // SQLite keeps text that does not convert to a number as text, so the row is stored and only
    // reading it fails. The raw update has to mark the table as changed itself, or the feed would
    // not hear of it.
    sql([id](Connection &c) {
        c.execute("UPDATE books SET page_count='many' WHERE id=?", id);
        c.markChanged(QStringLiteral("books"));
    });
    ASSERT_TRUE(waitUntil([&] { return !l.errors.empty(); }));
    setColumns(b, "page_count=12");
    // The count is a lower bound because adding the book may have published a result before the
    // damage. The 12 pages show that the feed survived the error and read the repaired row.
    ASSERT_TRUE(waitUntil([&] { return l.values.size() >= 2 && !watch->isBusy(); }));
    EXPECT_EQ(l.values.back().pagesOwned, 12);
}
