/*
 * Tests the notification inbox on a database file in a temporary directory. NotificationService
 * stores pages from the server and records read marks and acknowledgements, NativeFeedService
 * reads the inbox back in pages, and both work on the same AppDatabase. A stored record waits for
 * a storage acknowledgement and a read mark for a second one; pending() lists both and
 * acknowledged() clears them. The helpers row(), rows() and cursor() look at the stored state
 * directly, past the services. Time comes from the fixture's nowMs, so read times can be compared
 * exactly.
 */
#include "data/feeds/notification_service.h"

#include "data/db/app_database.h"
#include "data/db/db_test_support.h"
#include "data/feeds/native_feed_service.h"
#include "data/outbox/book_sync_store.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "util/errors.h"
#include "util/json.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace veltrane;
using veltrane::test::await;
using veltrane::test::failureOf;
using veltrane::test::runTask;
using veltrane::test::settle;
using veltrane::test::TempDir;

namespace {

// Builds a valid record. The creation time follows the revision, so revision 3 gives
// 1'700'000'000'003.
Json notification(const std::string &id, qint64 revision, Json extra = Json::object())
{
    Json record = {{"id", id}, {"revision", revision}, {"createdAt", 1'700'000'000'000 + revision},
                   {"type", "price_drop"}};
    // Keys in extra replace the defaults, which is how the tests make invalid records:
    // {"revision", "5"} turns the number into text.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        record[it.key()] = it.value();
    return record;
}

// The cursor is a Json value and not an integer so that tests can also send text or 12.0. Without
// one the key is left out, and the stored cursor stays where it was.
Json pageOf(Json records, std::optional<Json> nextCursor = std::nullopt)
{
    Json page = {{"notifications", std::move(records)}};
    if (nextCursor)
        page["nextCursor"] = *nextCursor;
    return page;
}

// One stored row. persistedAck turns 1 once the storage acknowledgement went through; readPending
// is 1 while a read mark still waits for its own.
struct InboxRow {
    qint64 revision = 0;
    Json record;
    qint64 persistedAck = 0;
    qint64 readPending = 0;
};

class NotificationServiceTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the directory must outlive the database file that is
    // open in it.
    TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    qint64 nowMs = 1'800'000'000'000;
    // The clock reads nowMs at each call, so a test moves time on by changing that member.
    NotificationService service{db, [this] { return QDateTime::fromMSecsSinceEpoch(nowMs); }};
    NativeFeedService feeds{db};

    void persist(const Json &page) { runTask(service.persistPage(page)); }

    std::optional<InboxRow> row(const QString &id)
    {
        // The id is captured by copy, so the query does not depend on the lifetime of the caller's
        // argument.
        return await(db->run([id](Connection &c) -> std::optional<InboxRow> {
            Statement s = c.query(
                "SELECT revision, record, persisted_ack, read_pending FROM notification_inbox WHERE id = ?", id);
            if (!s.step())
                return std::nullopt;
            // The column numbers follow the order of the SELECT list and have to change with it. A
            // record that is not valid JSON throws here.
            return InboxRow{s.int64(0), Json::parse(s.utf8(1)), s.int64(2), s.int64(3)};
        }));
    }

    qint64 cursor()
    {
        return await(db->run(
            [](Connection &c) { return BookSyncStore::cursor(c, QStringLiteral("notificationCursor")); }));
    }

    qint64 rows()
    {
        // An SQL count yields a row even for an empty table, so the result can be dereferenced.
        return await(db->run([](Connection &c) { return *c.queryInt64("SELECT count(*) FROM notification_inbox"); }));
    }

    PendingAcknowledgements pending() { return runTask(service.pendingAcknowledgements()); }

    InboxPage inbox(int page) { return await(feeds.inbox(page)); }

    // n notifications n-1 ... 0, revision = index.
    void fill(int n)
    {
        Json list = Json::array();
        // Starting at 1000 keeps the ids equally long for the sizes used here: fill(51) stores
        // n1000 to n1050 with revisions 0 to 50.
        for (int i = 0; i < n; ++i)
            list.push_back(notification("n" + std::to_string(1000 + i), i));
        persist(pageOf(std::move(list)));
    }
};

} // namespace

TEST_F(NotificationServiceTest, StoresAPageAsReceivedAndAnnouncesIt)
{
    // The spy has to exist before the write, or it would miss the announcement.
    QSignalSpy changed(db.get(), &AppDatabase::tablesChanged);
    const Json first = notification("a", 3, {{"payload", {{"title", "Dune"}}}, {"futureKey", {1, 2}}});
    persist(pageOf({first, notification("b", 1)}, 5));

    const auto stored = row(QStringLiteral("a"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, 3);
    EXPECT_EQ(dumpJson(stored->record), dumpJson(first)); // every key, in its order
    EXPECT_EQ(stored->persistedAck, 0);
    EXPECT_EQ(stored->readPending, 0);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(cursor(), 5);
    settle(*db);
    // last() needs at least one entry, so the test must stop here if nothing was announced.
    ASSERT_FALSE(changed.isEmpty());
    // The rows went to notification_inbox, yet the announcement has to name books, so that
    // listeners on that table hear of inbox changes.
    EXPECT_TRUE(changed.last().at(0).value<QSet<QString>>().contains(QStringLiteral("books")));

    // Without a list nothing is stored, yet the cursor moves.
    persist(Json{{"nextCursor", 6}});
    // A null list counts as no list, not as an invalid page.
    persist(Json{{"notifications", nullptr}});
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(cursor(), 6);
}

TEST_F(NotificationServiceTest, AnOlderRevisionIsSkippedWhileTheCursorAdvances)
{
    const Json current = notification("a", 3, {{"payload", {{"title", "New"}}}});
    persist(pageOf({current}, 4));
    // The record is older than the stored one and is skipped, but the page still counts as
    // received: the cursor goes from 4 to 9.
    persist(pageOf({notification("a", 2, {{"payload", {{"title", "Old"}}}})}, 9));
    EXPECT_EQ(row(QStringLiteral("a"))->record, current);
    EXPECT_EQ(row(QStringLiteral("a"))->revision, 3);
    EXPECT_EQ(cursor(), 9);

    // The same revision replaces; a lower or non-integer cursor is ignored.
    const Json again = notification("a", 3, {{"payload", {{"title", "Again"}}}});
    persist(pageOf({again}, 8));
    // Neither text nor 12.0 counts as an integer. Such a cursor is passed over without an error,
    // unlike a revision of 5.0 in a record, which fails the page.
    persist(pageOf(Json::array(), "12"));
    persist(pageOf(Json::array(), 12.0));
    EXPECT_EQ(row(QStringLiteral("a"))->record, again);
    EXPECT_EQ(cursor(), 9);
}

TEST_F(NotificationServiceTest, ALocalReadTimeSurvivesANewerRevisionUnlessTheServerSendsOne)
{
    persist(pageOf({notification("a", 1), notification("b", 1), notification("c", 1)}));
    runTask(service.markRead(QStringLiteral("a")));
    runTask(service.markRead(QStringLiteral("b")));
    runTask(service.markRead(QStringLiteral("c")));

    // Three ways the server can treat the read time: a leaves it out, b sends null, c sends a
    // number. The first two keep the local time; c takes the server's, although it is earlier than
    // the local one.
    persist(pageOf({notification("a", 2, {{"payload", {{"title", "Newer"}}}}),
                    notification("b", 2, {{"readAt", nullptr}}),
                    notification("c", 2, {{"readAt", 1'750'000'000'000}})}));
    const auto a = row(QStringLiteral("a"));
    EXPECT_EQ(a->record.value("readAt", Json()), Json(nowMs));
    EXPECT_EQ(a->record["payload"]["title"], "Newer");
    EXPECT_EQ(a->revision, 2);
    EXPECT_EQ(row(QStringLiteral("b"))->record.value("readAt", Json()), Json(nowMs));
    EXPECT_EQ(row(QStringLiteral("c"))->record.value("readAt", Json()), Json(1'750'000'000'000));
}

TEST_F(NotificationServiceTest, AcknowledgementsAreSentOnceAndSurviveNewRevisions)
{
    persist(pageOf({notification("a", 1), notification("b", 2)}));
    // The first list holds ids to acknowledge as stored, the second those to acknowledge as read.
    EXPECT_EQ(pending(), (PendingAcknowledgements{{"a", "b"}, {}}));
    runTask(service.acknowledged({QStringLiteral("a"), QStringLiteral("b")}, {}));
    EXPECT_TRUE(pending().isEmpty());

    // Changed on the server: stored again, no second storage acknowledgement.
    persist(pageOf({notification("a", 5)}));
    EXPECT_EQ(row(QStringLiteral("a"))->revision, 5);
    // Storing revision 5 must keep this flag, or the same notification would be acknowledged a
    // second time.
    EXPECT_EQ(row(QStringLiteral("a"))->persistedAck, 1);
    EXPECT_TRUE(pending().isEmpty());

    // Two read marks send one, and none after it was acknowledged.
    QSignalSpy changed(db.get(), &AppDatabase::tablesChanged);
    runTask(service.markRead(QStringLiteral("b")));
    settle(*db);
    // One write may be announced more than once, so later checks compare with this count and not
    // with a fixed number.
    const int afterFirst = changed.count();
    EXPECT_GE(afterFirst, 1);
    // With the clock a minute on, a second write would show up as a changed read time.
    nowMs += 60'000;
    runTask(service.markRead(QStringLiteral("b")));
    settle(*db);
    EXPECT_EQ(changed.count(), afterFirst); // nothing written, nothing announced
    EXPECT_EQ(row(QStringLiteral("b"))->record["readAt"], nowMs - 60'000);
    EXPECT_EQ(pending(), (PendingAcknowledgements{{}, {"b"}}));

    // A read mark that arrives while a new revision is stored stays pending.
    persist(pageOf({notification("b", 6)}));
    EXPECT_EQ(row(QStringLiteral("b"))->readPending, 1);
    runTask(service.acknowledged({}, {QStringLiteral("b")}));
    // The notification is already read and acknowledged, so another mark must not queue it again.
    runTask(service.markRead(QStringLiteral("b")));
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(row(QStringLiteral("b"))->readPending, 0);
}

TEST_F(NotificationServiceTest, PendingAcknowledgementsReadAtMostOneHundredLowestRevisionsFirst)
{
    Json list = Json::array();
    for (int i = 0; i < 120; ++i)
        list.push_back(notification("n" + std::to_string(i), 500 - i));
    // Revisions fall as the index rises: n119 has 381 and n0 has 500. The hundred lowest are
    // therefore n119 up to n20, which has 480.
    persist(pageOf(std::move(list)));
    const PendingAcknowledgements first = pending();
    ASSERT_EQ(first.ids.size(), 100);
    EXPECT_EQ(first.ids.front(), QStringLiteral("n119"));
    EXPECT_EQ(first.ids.back(), QStringLiteral("n20"));
    EXPECT_TRUE(first.readIds.isEmpty());

    runTask(service.markRead(QStringLiteral("n119"))); // already listed for storage too
    runTask(service.markRead(QStringLiteral("n0")));   // beyond the first reading
    const PendingAcknowledgements both = pending();
    // The limit counts rows, not list entries: n119 appears in both lists. n0 has the highest
    // revision, so its read mark waits until lower rows are acknowledged.
    EXPECT_EQ(both.ids.size(), 100);
    EXPECT_EQ(both.readIds, QStringList{QStringLiteral("n119")});

    runTask(service.acknowledged(both.ids, both.readIds));
    const PendingAcknowledgements rest = pending();
    // n19 to n0 remain, with n0 last because of its revision 500.
    EXPECT_EQ(rest.ids.size(), 20);
    EXPECT_EQ(rest.ids.back(), QStringLiteral("n0"));
    EXPECT_EQ(rest.readIds, QStringList{QStringLiteral("n0")});
}

TEST_F(NotificationServiceTest, AnInvalidRecordDropsTheWholePage)
{
    // The state that each bad page must leave untouched: one row and cursor 3.
    persist(pageOf({notification("kept", 1)}, 3));
    // Where the list is an array, the valid record x comes before the bad one. Storing records up
    // to the first error would leave x behind and be noticed.
    const struct {
        const char *what;
        Json page;
    } cases[] = {
        {"not an object", pageOf({notification("x", 2), "text"})},
        {"id not text", pageOf({notification("x", 2), notification("y", 2, {{"id", 7}})})},
        {"revision absent", pageOf({notification("x", 2), Json{{"id", "y"}, {"createdAt", 1}, {"type", "t"}}})},
        {"revision 5.0", pageOf({notification("x", 2), notification("y", 2, {{"revision", 5.0}})})},
        {"revision text", pageOf({notification("x", 2), notification("y", 2, {{"revision", "5"}})})},
        {"createdAt text", pageOf({notification("x", 2), notification("y", 2, {{"createdAt", "today"}})})},
        {"type null", pageOf({notification("x", 2), notification("y", 2, {{"type", nullptr}})})},
        {"list not a list", Json{{"notifications", {{"id", "x"}}}, {"nextCursor", 10}}},
        {"page not an object", Json::array()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json page = c.page;
        // Cursor 10 is higher than the stored 3, so an unchanged cursor shows that a bad page does
        // not move it. The array page is left alone, since indexing it with a text key would throw
        // before the service saw it.
        if (page.is_object() && !page.contains("nextCursor"))
            page["nextCursor"] = 10;
        EXPECT_EQ(failureOf<FormatError>([&] { persist(page); }), QStringLiteral("Invalid notification record."));
        EXPECT_EQ(rows(), 1);
        EXPECT_FALSE(row(QStringLiteral("x")));
        EXPECT_EQ(cursor(), 3);
    }

    // Inside a caller's transaction that goes on, the page's part is undone.
    await(db->transaction([](Connection &c) {
        // The exception is caught inside the transaction, which therefore goes on and commits.
        // Only the failed page's own writes may disappear, and z must still be stored afterwards.
        try {
            NotificationService::persistPage(c, pageOf({notification("x", 2), 3}, 10));
        } catch (const FormatError &) {
        }
        NotificationService::persistPage(c, pageOf({notification("z", 2)}));
    }));
    EXPECT_FALSE(row(QStringLiteral("x")));
    EXPECT_TRUE(row(QStringLiteral("z")));
    EXPECT_EQ(cursor(), 3);
}

TEST_F(NotificationServiceTest, MarkingAMissingNotificationFails)
{
    EXPECT_EQ(failureOf<StateError>([&] { runTask(service.markRead(QStringLiteral("gone"))); }),
              QStringLiteral("This inbox update is no longer available."));
    // The failed mark must not create a row for the unknown id.
    EXPECT_EQ(rows(), 0);
}

TEST_F(NotificationServiceTest, PagesClampToTheLastPage)
{
    // Pages hold 50 items and count from 0. With 51 stored, a request for page 7 gives page 1 with
    // its single item, and -2 gives page 0. An empty inbox answers with page 0 as well.
    const struct {
        int stored;
        int requested;
        int page;
        int items;
    } cases[] = {
        {0, 0, 0, 0}, {0, 3, 0, 0}, {1, 1, 0, 1}, {50, 1, 0, 50}, {51, 0, 0, 50},
        {51, 1, 1, 1}, {51, 7, 1, 1}, {51, -2, 0, 50}, {101, 2, 2, 1},
    };
    // No case stores -1, so the first one fills the table. Later cases with the same count reuse
    // the rows.
    int filled = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " stored, page " << c.requested);
        if (filled != c.stored) {
            await(db->run([](Connection &c) { c.execute("DELETE FROM notification_inbox"); }));
            fill(c.stored);
            filled = c.stored;
        }
        const InboxPage page = inbox(c.requested);
        EXPECT_EQ(page.total, c.stored);
        // fill() sets no read times, so every stored row is unread.
        EXPECT_EQ(page.unread, c.stored);
        EXPECT_EQ(page.page, c.page);
        EXPECT_EQ(page.items.size(), c.items);
    }
    // 101 stored: page 1 runs from revision 50 down to 1.
    const InboxPage second = inbox(1);
    // Page 0 takes revisions 100 to 51, and revision 0 is left for page 2.
    EXPECT_EQ(second.items.front().id(), QStringLiteral("n1050"));
    EXPECT_EQ(second.items.back().id(), QStringLiteral("n1001"));
}

TEST_F(NotificationServiceTest, AnInboxPageIsNewestRevisionFirstThenById)
{
    persist(pageOf({notification("b", 2), notification("c", 7), notification("a", 2),
                    notification("d", 1, {{"readAt", nullptr}}), notification("e", 3, {{"readAt", 5}}),
                    notification("f", 0, {{"payload", "odd"}})}));
    // Reading a must not move it: it shares revision 2 with b and stays ahead by its id.
    runTask(service.markRead(QStringLiteral("a")));
    const InboxPage page = inbox(0);
    QStringList ids;
    for (const AppNotification &n : page.items)
        ids << n.id();
    EXPECT_EQ(ids, (QStringList{"c", "e", "a", "b", "d", "f"}));
    EXPECT_EQ(page.total, 6);
    // Of the six, a was read locally and e came with a read time, which leaves four.
    EXPECT_EQ(page.unread, 4); // null and absent read times both count
    EXPECT_EQ(page.items.at(2).readAt()->toMSecsSinceEpoch(), nowMs);
    EXPECT_EQ(page.items.back().payload(), Json::object()); // an odd payload never breaks the page
}

TEST_F(NotificationServiceTest, AStoredRecordThatIsNoObjectFailsTheRead)
{
    fill(2);
    // Written with plain SQL because persistPage would refuse such a record.
    await(db->run([](Connection &c) {
        c.execute("INSERT INTO notification_inbox(id, revision, record) VALUES('broken', 9, '[1]')");
    }));
    // The text is valid JSON but an array. One such row fails the whole page, even though the
    // other two records are good.
    EXPECT_THROW(inbox(0), TypeError);
    await(db->run([](Connection &c) {
        // This text cannot be parsed at all, so the kind of exception is left open below.
        c.execute("UPDATE notification_inbox SET record = '{' WHERE id = 'broken'");
    }));
    EXPECT_ANY_THROW(inbox(0));
    // A newer revision from the server replaces it.
    persist(pageOf({notification("broken", 10)}));
    // Revision 10 is above the stored 9, and the replacement works although the old record could
    // not be read.
    EXPECT_EQ(inbox(0).items.size(), 3);
}

TEST_F(NotificationServiceTest, TheInboxFeedReadsAgainAfterEveryAnnouncedWrite)
{
    fill(2);
    QList<InboxPage> seen;
    // Declared after seen and so destroyed before it, which keeps a late delivery from writing to
    // a list that is gone.
    QObject listener; // ends the subscription with the test
    feeds.watchInbox(0).listen(&listener, [&](const InboxPage &page) { seen.append(page); });
    // The first reading must have arrived before the next write, or the two could merge into one
    // delivery.
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.last().unread, 2);

    runTask(service.markRead(QStringLiteral("n1000")));
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.last().unread, 1);

    // Acknowledgements change nothing that is shown: no read.
    runTask(service.acknowledged({QStringLiteral("n1000")}, {QStringLiteral("n1000")}));
    // A visible write right after the acknowledgement gives the test something to wait for, since
    // the acknowledgement itself should bring no delivery.
    persist(pageOf({notification("new", 9)}));
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 3; }));
    // Lets outstanding work finish first, so that a surplus fourth delivery would be counted.
    settle(*db);
    EXPECT_EQ(seen.size(), 3);
    EXPECT_EQ(seen.last().total, 3);
    EXPECT_EQ(seen.last().items.front().id(), QStringLiteral("new"));
}
