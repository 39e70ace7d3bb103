/*
 * Exercises the tracking pages and loan reminder candidates that NativeFeedService reads from a
 * real SQLite file. Each test seeds books and movement records through the fixture's helpers, asks
 * the feed for a page or for candidates, and compares the result with what was seeded. Several
 * tests also read SQLite's query plans, because paging is meant to come from indexes rather than
 * sorts. Movement records go in as raw JSON text, so damaged ones can be stored as easily as valid
 * ones. Due days are local calendar days, which is why times are built in the local zone.
 */
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/db_test_support.h"
#include "data/db/schema.h"
#include "data/feeds/native_feed_service.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace veltrane;
using veltrane::test::await;
using veltrane::test::TempDir;

namespace {

// Built in the machine's zone, so "09:00" here is the same wall clock time whatever TZ the test
// runs under.
QDateTime feedLocalAt(QDate day, int hour, int minute = 0)
{
    return QDateTime(day, QTime(hour, minute), Qt::LocalTime);
}

// GoogleTest builds a new fixture for each test, so no test sees another's rows. The aliases
// further down only give the same fixture different suite names, which lets groups of tests be run
// separately.
class FeedLibrary : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the directory must stay declared before the
    // database that keeps a file in it.
    TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    NativeFeedService feeds{db};
    int nextEvent = 0;

    // Returns the new copy's uuid, the value movement records use to point at their book. The
    // defaults describe a copy that counts as on the shelf: in the library and not deleted.
    QString addCopy(OwnershipState state, BookList list = BookList::library, bool deleted = false)
    {
        BooksCompanion row;
        row.title = QStringLiteral("Copy");
        row.list = list;
        row.ownershipState = state;
        row.deleted = deleted;
        const QString uuid = uuidV4();
        row.uuid = uuid;
        await(db->run([row](Connection &c) { BooksTable::insertBook(c, row); }));
        return uuid;
    }
    void addCopies(int n, OwnershipState state)
    {
        // One transaction for the whole batch saves a commit per row. The uuids are not handed
        // back, so this suits tests that only count.
        await(db->run([n, state](Connection &c) {
            c.transaction([&] {
                for (int i = 0; i < n; ++i) {
                    BooksCompanion row;
                    row.title = QStringLiteral("Copy %1").arg(i);
                    row.list = BookList::library;
                    row.ownershipState = state;
                    row.uuid = uuidV4();
                    BooksTable::insertBook(c, row);
                }
            });
        }));
    }
    // Stores the record text as it is: the feeds must cope with what a
    // server or an older build left behind.
    void addRecordText(const QString &uuid, const QString &eventId, const std::string &text)
    {
        await(db->run([=](Connection &c) {
            c.execute("INSERT INTO book_movements(event_id, uuid, revision, record) VALUES(?, ?, 0, ?)", eventId,
                      uuid, text);
        }));
    }
    // Writes a movement that is open unless extra says otherwise, and returns its id. Ids count up
    // as e001, e002 and so on, padded to three digits so that text order matches the order of
    // creation up to e999.
    QString addEvent(const QString &uuid, const std::string &type, qint64 eventAt, Json extra = Json::object())
    {
        const QString id = QStringLiteral("e%1").arg(++nextEvent, 3, 10, QLatin1Char('0'));
        Json record = {{"id", id.toStdString()}, {"bookUuid", uuid.toStdString()}, {"type", type},
                       {"eventAt", eventAt}, {"returnedAt", nullptr}};
        // Runs after the defaults so that extra wins: passing a returnedAt time closes the
        // movement, and an explicit null replaces a default value.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            record[it.key()] = it.value();
        addRecordText(uuid, id, dumpJson(record));
        return id;
    }
    // An open loan due on `day`, with dueAt at noon of that local day.
    QString addLoan(const QString &uuid, QDate day, Json extra = Json::object())
    {
        // Noon keeps dueAt well inside the local day, so it names the same day as dueDate. Tests
        // that want the two to disagree override one of them.
        Json fields = {{"dueAt", feedLocalAt(day, 12).toMSecsSinceEpoch()},
                       {"dueDate", day.toString(Qt::ISODate).toStdString()}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            fields[it.key()] = it.value();
        return addEvent(uuid, "loaned", 1'700'000'000'000, fields);
    }
    // The key's fields are, in order: history instead of the away list, loans only, and the
    // zero-based page number.
    TrackingPage page(TrackingKey key) { return await(feeds.tracking(key)); }
    QString planOf(const std::string &sql)
    {
        // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. The steps are
        // joined into one string so tests can search it for an index name or a sort.
        return await(db->run([sql](Connection &c) {
            QStringList steps;
            Statement s = c.query("EXPLAIN QUERY PLAN " + sql);
            while (s.step())
                steps << s.text(3);
            return steps.join(u'|');
        }));
    }
    ReminderCandidates candidates(const QDateTime &now)
    {
        // The same owner id must be passed to loanReminderKey when a test works out the expected
        // keys.
        return await(feeds.reminders(QStringLiteral("local-v1"), now));
    }
};

using TrackingFeed = FeedLibrary;

// The page size is 50, so 50 copies fill page 0 alone and a request for page 1 falls back to it,
// while 51 copies leave one row on page 1. Negative requests become page 0.
TEST_F(TrackingFeed, PagesAreClampedToTheRowsOfTheMode)
{
    struct Case {
        int away;
        int asked;
        int shown;
        int rows;
    };
    for (const Case &c : {Case{0, 7, 0, 0}, Case{50, 1, 0, 50}, Case{51, 1, 1, 1}, Case{51, -3, 0, 50}}) {
        SCOPED_TRACE(testing::Message() << c.away << " away, page " << c.asked);
        // All cases run in one fixture, so the previous case's copies have to go before the next
        // count.
        await(db->run([](Connection &c) { c.execute("DELETE FROM books"); }));
        addCopies(c.away, OwnershipState::sold);
        // The away count is reported in both modes, but total and page follow the mode's own rows.
        // With no movements stored, history stays empty even when 51 copies are away.
        for (bool history : {false, true}) {
            const TrackingPage shown = page({history, false, c.asked});
            EXPECT_EQ(shown.awayCount, c.away);
            if (history) {
                EXPECT_EQ(shown.total, 0);
                EXPECT_EQ(shown.page, 0);
                EXPECT_TRUE(shown.rows.isEmpty());
            } else {
                EXPECT_EQ(shown.total, c.away);
                EXPECT_EQ(shown.page, c.shown);
                EXPECT_EQ(shown.rows.size(), c.rows);
            }
        }
    }
}

// Three of the six copies are away: the active, wishlist and deleted ones drop out. The movement
// count is 5 because it takes in the returned loan and both loans of the ambiguous copy.
TEST_F(TrackingFeed, AwayRowsCarryTheSingleOpenLoan)
{
    const QString lent = addCopy(OwnershipState::loaned);
    const QString twice = addCopy(OwnershipState::loaned);
    const QString sold = addCopy(OwnershipState::sold);
    addCopy(OwnershipState::active);
    addCopy(OwnershipState::lost, BookList::wishlist);
    addCopy(OwnershipState::lost, BookList::library, true);
    const QString loan = addLoan(lent, QDate(2026, 3, 1));
    // A loan already returned must not count as a second open one, or this copy would lose its
    // movement as the copy with two open loans does.
    addEvent(lent, "loaned", 1'600'000'000'000, {{"returnedAt", 1'650'000'000'000}});
    addLoan(twice, QDate(2026, 3, 1));
    addLoan(twice, QDate(2026, 3, 2));
    addEvent(sold, "sold", 1'700'000'000'000);

    const TrackingPage away = page({false, false, 0});
    ASSERT_EQ(away.rows.size(), 3);
    EXPECT_EQ(away.awayCount, 3);
    EXPECT_EQ(away.movementCount, 5);
    EXPECT_EQ(away.rows[0].book->uuid, lent);
    ASSERT_TRUE(away.rows[0].movement);
    EXPECT_EQ(away.rows[0].movement->id(), loan);
    EXPECT_EQ(away.rows[1].book->uuid, twice);
    EXPECT_FALSE(away.rows[1].movement) << "two open loans wait for sync";
    EXPECT_EQ(away.rows[2].book->uuid, sold);
    EXPECT_FALSE(away.rows[2].movement);

    // The copy with two open loans still belongs here: the list goes by the book's ownership
    // state, not by whether a single loan can be shown.
    const TrackingPage loans = page({false, true, 0});
    EXPECT_EQ(loans.awayCount, 2);
    EXPECT_EQ(loans.total, 2);
}

// Both away lists come from partial indexes: every page, before and after
// copies change state, list or deletion under them, holds exactly the
// qualifying copies in the order they were added, with matching counts.
TEST_F(TrackingFeed, AwayPagesHoldTheQualifyingCopiesInIdOrder)
{
    // The test's own model of a row, from which the expected pages are worked out without asking
    // the database.
    struct Copy {
        OwnershipState state;
        BookList list;
        bool deleted;
        QString uuid;
    };
    using S = OwnershipState;
    // States repeat every 8 copies, wishlist every 11 and deletion every 13. These periods share
    // no factor, so the three properties combine in many ways instead of lining up.
    const S states[] = {S::loaned, S::active, S::sold, S::loaned, S::lost, S::gifted, S::loaned, S::donated};
    std::vector<Copy> copies;
    for (int i = 0; i < 200; ++i)
        copies.push_back({states[i % 8], i % 11 == 3 ? BookList::wishlist : BookList::library, i % 13 == 5, {}});
    // The job works on its own copy of the vector, so the filled one must be returned and assigned
    // back for the test to know the uuids.
    copies = await(db->run([copies](Connection &c) mutable {
        c.transaction([&] {
            for (Copy &copy : copies) {
                BooksCompanion row;
                row.title = QStringLiteral("Copy");
                row.list = copy.list;
                row.ownershipState = copy.state;
                row.deleted = copy.deleted;
                copy.uuid = uuidV4();
                row.uuid = copy.uuid;
                BooksTable::insertBook(c, row);
            }
        });
        return copies;
    }));

    // Captures the model by reference, so calls after the updates expect the changed state. At
    // first 147 copies are away, giving pages of 50, 50 and 47, and 62 are loaned, giving 50 and
    // 12.
    const auto expectPages = [&](bool loansOnly) {
        SCOPED_TRACE(loansOnly ? "loans only" : "all away");
        QStringList expected;
        for (const Copy &copy : copies) {
            if (!copy.deleted && copy.list == BookList::library &&
                (loansOnly ? copy.state == S::loaned : copy.state != S::active))
                expected << copy.uuid;
        }
        // A fatal assertion inside a lambda leaves only the lambda; the test itself goes on.
        ASSERT_GT(expected.size(), TrackingPage::pageSize) << "the case should span pages";
        QStringList shown;
        for (int p = 0; p <= TrackingPage::lastPage(expected.size()); ++p) {
            const TrackingPage away = page({false, loansOnly, p});
            EXPECT_EQ(away.awayCount, expected.size());
            EXPECT_EQ(away.total, expected.size());
            EXPECT_EQ(away.page, p);
            for (const TrackingRow &row : away.rows)
                shown << row.book->uuid;
        }
        EXPECT_EQ(shown, expected);
    };
    expectPages(false);
    expectPages(true);

    // Into and out of both lists: returned, lent, brought to the library,
    // deleted, and lent again after a sale.
    const struct {
        // Index into copies. The SQL text in set and the function in apply must describe the same
        // change, one for the row and one for the model. Afterwards 146 copies are away and 63 are
        // loaned.
        int copy;
        const char *set;
        std::function<void(Copy &)> apply;
    } changes[] = {
        {0, "ownership_state = 0", [](Copy &c) { c.state = S::active; }},
        {1, "ownership_state = 1", [](Copy &c) { c.state = S::loaned; }},
        {3, "list = 0", [](Copy &c) { c.list = BookList::library; }},
        {6, "deleted = 1", [](Copy &c) { c.deleted = true; }},
        {10, "ownership_state = 1", [](Copy &c) { c.state = S::loaned; }},
        {199, "ownership_state = 0", [](Copy &c) { c.state = S::active; }},
    };
    for (const auto &change : changes) {
        Copy &copy = copies[std::size_t(change.copy)];
        change.apply(copy);
        // Plain UPDATE statements leave it to SQLite to move rows into and out of the partial
        // indexes.
        await(db->run([uuid = copy.uuid, set = std::string(change.set)](Connection &c) {
            c.execute("UPDATE books SET " + set + " WHERE uuid = ?", uuid);
        }));
    }
    expectPages(false);
    expectPages(true);
}

// Without these indexes a deep away page sorts the whole row of every away
// copy, and the count walks the shelf.
TEST_F(TrackingFeed, AwayPagesAndCountsReadTheTrackingIndexes)
{
    // SQLite uses a partial index only when the query's condition implies the index's own, so the
    // conditions are taken from the schema instead of being retyped here.
    const struct {
        const char *condition;
        QString index;
    } cases[] = {{Schema::trackingAwayCondition, QStringLiteral("books_tracking_away")},
                 {Schema::trackingLoanedCondition, QStringLiteral("books_tracking_loaned")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        // A temporary B-tree in the plan would mean a separate sort. Its absence shows that the
        // index itself delivers the rows in id order.
        const QString rows =
            planOf(std::string("SELECT * FROM books WHERE ") + c.condition + " ORDER BY id LIMIT 50 OFFSET 50");
        EXPECT_TRUE(rows.contains(c.index)) << rows.toStdString();
        EXPECT_FALSE(rows.contains(QStringLiteral("TEMP B-TREE"))) << rows.toStdString();
        const QString count = planOf(std::string("SELECT count(*) AS n FROM books WHERE ") + c.condition);
        // A covering index answers the count without touching the table's rows.
        EXPECT_TRUE(count.contains(QStringLiteral("COVERING INDEX ") + c.index)) << count.toStdString();
    }
}

// Times decide first: b at 3000, then a and c tied at 2000, then d at 1000. The tie puts a, which
// was added first, ahead of c. Movements whose copy is deleted or unknown still count towards the
// total and keep their row, only without a book.
TEST_F(TrackingFeed, HistoryIsNewestFirstAndOmitsGoneCopies)
{
    const QString kept = addCopy(OwnershipState::sold);
    const QString removed = addCopy(OwnershipState::sold, BookList::library, true);
    const QString a = addEvent(kept, "sold", 2000);
    const QString b = addEvent(removed, "sold", 3000);
    const QString c = addEvent(QStringLiteral("no-such-copy"), "lost", 2000);
    const QString d = addEvent(kept, "loaned", 1000);

    const TrackingPage history = page({true, false, 0});
    EXPECT_EQ(history.total, 4);
    ASSERT_EQ(history.rows.size(), 4);
    QStringList order;
    for (const TrackingRow &row : history.rows)
        order << row.movement->id();
    EXPECT_EQ(order, (QStringList{b, a, c, d}));
    EXPECT_FALSE(history.rows[0].book) << "a deleted copy shows without its book";
    ASSERT_TRUE(history.rows[1].book);
    EXPECT_EQ(history.rows[1].book->uuid, kept);
    EXPECT_FALSE(history.rows[2].book);
}

TEST_F(TrackingFeed, ARecordThatIsNoObjectFailsThePage)
{
    const QString uuid = addCopy(OwnershipState::loaned);
    for (const std::string text : {"{not json", "[1, 2]"}) {
        SCOPED_TRACE(text);
        addRecordText(uuid, QStringLiteral("bad"), text);
        EXPECT_ANY_THROW(page({true, false, 0}));
        // The away list reads only a copy's open loans: an array is none.
        if (text == "{not json") {
            EXPECT_ANY_THROW(page({false, false, 0}));
        }
        // The next text is stored under the same event id, and its failures must come from that
        // text alone.
        await(db->run([](Connection &c) { c.execute("DELETE FROM book_movements"); }));
    }
}

// The history reads its order from an index; a damaged record, which that
// index must survive, sorts after every valid one, so only its own page fails.
TEST_F(TrackingFeed, HistoryPagesComeFromTheIndexAndADamagedRecordSortsLast)
{
    const QString uuid = addCopy(OwnershipState::active);
    // Fills page 0 exactly with valid records, so the damaged one, sorted last, is alone on page
    // 1.
    for (int i = 0; i < TrackingPage::pageSize; ++i)
        addEvent(uuid, "sold", 1'700'000'000'000 + i);
    addRecordText(uuid, QStringLiteral("bad"), "{not json");
    const QString plan = await(db->run([](Connection &c) {
        QStringList steps;
        // Shares the schema's order expression, since an index on an expression serves a sort only
        // if both are written alike.
        Statement s = c.query(std::string("EXPLAIN QUERY PLAN SELECT record FROM book_movements ORDER BY ") +
                              Schema::movementHistoryOrder + " LIMIT 50 OFFSET 50");
        while (s.step())
            steps << s.text(3);
        return steps.join(u'|');
    }));
    EXPECT_TRUE(plan.contains(QStringLiteral("book_movements_history"))) << plan.toStdString();
    EXPECT_FALSE(plan.contains(QStringLiteral("TEMP B-TREE"))) << plan.toStdString();

    const TrackingPage first = page({true, false, 0});
    ASSERT_EQ(first.rows.size(), TrackingPage::pageSize);
    EXPECT_EQ(first.total, TrackingPage::pageSize + 1);
    EXPECT_ANY_THROW(page({true, false, 1}));
}

using ReminderCandidatesFeed = FeedLibrary;

// Without a separator, different pairs of ids could join to the same text: "ab" with "c" and "a"
// with "bc" would share a key. The last check confirms that plain joining gives another hash.
TEST_F(ReminderCandidatesFeed, ReminderKeyHashesTheNulByteBetweenBothIds)
{
    const QString key = loanReminderKey(QStringLiteral("local-v1"), QStringLiteral("e1"));
    EXPECT_TRUE(key.startsWith(QStringLiteral("0895677e"))) << key.toStdString();
    EXPECT_TRUE(key.endsWith(QStringLiteral("7a01"))) << key.toStdString();
    EXPECT_NE(key, sha256Hex(QByteArray("local-v1e1")));
}

// Each loan after the first breaks one condition, so exactly one candidate remains. All are due a
// month after the time asked about, which means none is left out for being late.
TEST_F(ReminderCandidatesFeed, OnlySingleOpenDatedLoansOfLoanedLibraryCopiesCount)
{
    const QDate due(2030, 5, 1);
    const QString single = addCopy(OwnershipState::loaned);
    const QString kept = addLoan(single, due);
    const QString twice = addCopy(OwnershipState::loaned);
    addLoan(twice, due);
    addLoan(twice, due.addDays(1));
    addLoan(addCopy(OwnershipState::loaned, BookList::wishlist), due);
    addLoan(addCopy(OwnershipState::loaned, BookList::library, true), due);
    addLoan(addCopy(OwnershipState::active), due);
    addLoan(addCopy(OwnershipState::loaned), due, {{"returnedAt", 1'700'000'000'000}});
    // With neither a time nor a text day there is no due day to remind about.
    addLoan(addCopy(OwnershipState::loaned), due, {{"dueAt", nullptr}, {"dueDate", nullptr}});
    // The text day wins over dueAt; an impossible one leaves the loan out.
    addLoan(addCopy(OwnershipState::loaned), due, {{"dueDate", "2026-02-30"}});
    // The text day must be in padded ISO form; a single-digit month drops the loan even though
    // dueAt is valid.
    addLoan(addCopy(OwnershipState::loaned), due, {{"dueDate", "2030-5-01"}});

    const ReminderCandidates found = candidates(feedLocalAt(QDate(2030, 4, 1), 10));
    EXPECT_EQ(found.eligibleCount, 1);
    ASSERT_EQ(found.loans.size(), 1);
    EXPECT_EQ(found.loans[0].eventId, kept);
    EXPECT_EQ(found.loans[0].dueDay, due);
    EXPECT_EQ(found.loans[0].key, loanReminderKey(QStringLiteral("local-v1"), kept));
}

// The limit of 60 cuts through a tie. The earliest day has one loan and the next 29 days have two
// each, making 59, so the last place goes to the smaller key of the two loans due on day 30 after
// the first. The eligible count still reports all 75.
TEST_F(ReminderCandidatesFeed, KeepsTheSixtyEarliestAndCountsAll)
{
    const QDate first(2030, 1, 1);
    QList<LoanReminderLoan> expected;
    for (int i = 0; i < 75; ++i) {
        // Pairs of loans share a day, so ties are decided by key.
        const QDate day = first.addDays(37 - i / 2);
        const QString id = addLoan(addCopy(OwnershipState::loaned), day);
        expected.append({id, day, loanReminderKey(QStringLiteral("local-v1"), id)});
    }
    // Must match the feed's own order, by day and then by key, because the lists are compared
    // element by element.
    std::sort(expected.begin(), expected.end(), [](const LoanReminderLoan &a, const LoanReminderLoan &b) {
        return a.dueDay != b.dueDay ? a.dueDay < b.dueDay : a.key < b.key;
    });
    expected.resize(60);

    const ReminderCandidates found = candidates(feedLocalAt(first.addDays(-10), 10));
    EXPECT_EQ(found.eligibleCount, 75);
    EXPECT_EQ(found.loans, expected);
}

// Run as their own ctest entries with TZ set: the local day of dueAt and
// the 09:00 boundary must agree between SQLite and Qt in any zone.
using ReminderCandidatesZones = FeedLibrary;

// A loan due today is eligible at 08:59 and gone at 09:00, so the boundary minute itself is
// already too late.
TEST_F(ReminderCandidatesZones, DueTodayCountsOnlyBeforeNine)
{
    const QDate today(2026, 3, 9);
    addLoan(addCopy(OwnershipState::loaned), today);
    EXPECT_EQ(candidates(feedLocalAt(today, 8, 59)).eligibleCount, 1);
    EXPECT_EQ(candidates(feedLocalAt(today, 8, 59)).loans.size(), 1);
    EXPECT_EQ(candidates(feedLocalAt(today, 9, 0)).eligibleCount, 0);
    EXPECT_TRUE(candidates(feedLocalAt(today, 9, 0)).loans.isEmpty());
}

TEST_F(ReminderCandidatesZones, WithoutATextDayTheLocalDayOfDueAtCounts)
{
    // 03:00 UTC is still the day before west of Greenwich, 12:00 UTC
    // already the next day far to the east.
    const int offset = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC).toLocalTime().offsetFromUtc();
    const QDateTime dueAt(QDate(2026, 3, 10), QTime(offset < 0 ? 3 : 12, 0), Qt::UTC);
    const QDate localDay = dueAt.toLocalTime().date();
    // Only the runs that set TZ promise a zone that shifts the date. In a machine's default zone,
    // such as UTC, both dates may be equal, and the remaining checks still hold.
    if (qEnvironmentVariableIsSet("TZ")) {
        EXPECT_NE(localDay, dueAt.date()) << "the zone should move the day";
    }
    // Both due fields are overridden, so the day passed here has no effect on the stored record.
    addLoan(addCopy(OwnershipState::loaned), QDate(2026, 3, 10),
            {{"dueAt", dueAt.toMSecsSinceEpoch()}, {"dueDate", nullptr}});
    const ReminderCandidates found = candidates(feedLocalAt(QDate(2026, 3, 1), 10));
    ASSERT_EQ(found.loans.size(), 1);
    EXPECT_EQ(found.loans[0].dueDay, localDay);
    // The tracking screen's overdue rule reads the same day in every zone.
    EXPECT_EQ(BookMovement(Json{{"type", "loaned"}, {"dueAt", dueAt.toMSecsSinceEpoch()}, {"dueDate", nullptr}}).dueDay(),
              localDay);
    // At 09:30 on the local due day the reminder time has passed, while a day earlier it is still
    // ahead. A due day taken from UTC would shift both answers.
    EXPECT_EQ(candidates(feedLocalAt(localDay, 9, 30)).eligibleCount, 0);
    EXPECT_EQ(candidates(feedLocalAt(localDay.addDays(-1), 9, 30)).eligibleCount, 1);
}

} // namespace
