/*
 * Checks the record kept for a book whose cover transfer went wrong: how attempts and failures
 * write it, how clearing empties it, and how issues are counted, paged and explained. The record
 * sits under the `coverIssue` key of the book's JSON in book_extensions. Tests add a book, drive
 * the service or plant a raw value under that key, then read the JSON back from the database. Time
 * comes from a number the tests move by hand, so stored times can be compared exactly.
 */
#include "data/covers/cover_recovery_service.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/db_test_support.h"
#include "data/outbox/book_sync_store.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::await;
using veltrane::test::runTask;
using veltrane::test::TempDir;

namespace {

constexpr auto kUp = CoverTransferDirection::upload;
constexpr auto kDown = CoverTransferDirection::download;

class CoverRecoveryServiceTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    qint64 nowMs = 1'700'000'000'000;
    // The lambda reads nowMs at each call, so a test moves the clock by adding to it. The service
    // refers to the database and must stand after it here.
    CoverRecoveryService service{*db, [this] { return QDateTime::fromMSecsSinceEpoch(nowMs); }};

    QString addCopy(const QString &title = QStringLiteral("Dune"), bool deleted = false)
    {
        BooksCompanion row;
        row.title = title;
        row.list = BookList::library;
        row.deleted = deleted;
        row.dirty = false;
        const QString uuid = uuidV4();
        row.uuid = uuid;
        // The uuid is chosen here, so the caller has the key without reading the book back.
        await(db->run([row](Connection &c) { BooksTable::insertBook(c, row); }));
        return uuid;
    }

    // A book without a record reads as a null value, not as an error.
    Json extensions(const QString &uuid)
    {
        return await(db->run([uuid](Connection &c) {
            const auto text = c.queryText("SELECT record FROM book_extensions WHERE uuid = ?", uuid);
            return text ? Json::parse(toStd(*text)) : Json();
        }));
    }

    Json issue(const QString &uuid) { return extensions(uuid).value("coverIssue", Json()); }

    // Goes past the recovery service, so a test can plant values that service would not write.
    void setIssue(const QString &uuid, Json value)
    {
        runTask(BookSyncStore(*db).updateExtensions(uuid, Json{{"coverIssue", std::move(value)}}));
    }

    qint64 count() { return runTask(service.count()); }
    QList<CoverRecoveryIssue> issues(qint64 offset) { return runTask(service.issues(offset)); }
};

} // namespace

TEST_F(CoverRecoveryServiceTest, TheFirstAttemptShowsATransferFailureWithOneAttempt)
{
    const QString uuid = addCopy();
    runTask(service.attempt(uuid, kUp));
    // An attempt is written down as a failure at once, with both times equal, before its outcome
    // is known. Comparing the dumps covers the whole record, so an extra or missing key fails too.
    EXPECT_EQ(dumpJson(issue(uuid)), dumpJson(Json{{"reason", "transfer_failed"}, {"direction", "upload"},
                                                   {"attempts", 1}, {"atMs", nowMs}, {"attemptAtMs", nowMs},
                                                   {"action", "transfer_failed"}}));
    EXPECT_EQ(count(), 1);
}

TEST_F(CoverRecoveryServiceTest, AFailureAfterAnAttemptKeepsTheAttempt)
{
    const QString uuid = addCopy();
    const qint64 attemptAt = nowMs;
    runTask(service.attempt(uuid, kDown));
    nowMs += 5'000;
    // Only atMs moves to the time of the failure, five seconds on; attemptAtMs and the count stay
    // with the attempt.
    runTask(service.fail(uuid, QStringLiteral("local_missing"), kDown));
    EXPECT_EQ(dumpJson(issue(uuid)), dumpJson(Json{{"reason", "local_missing"}, {"direction", "download"},
                                                   {"attempts", 1}, {"atMs", nowMs}, {"attemptAtMs", attemptAt},
                                                   {"action", "local_missing"}}));

    // The next attempt keeps the known reason and counts on.
    nowMs += 5'000;
    runTask(service.attempt(uuid, kUp));
    const Json next = issue(uuid);
    EXPECT_EQ(next["reason"], "local_missing");
    EXPECT_EQ(next["action"], "local_missing");
    EXPECT_EQ(next["direction"], "upload");
    EXPECT_EQ(next["attempts"], 2);
    EXPECT_EQ(next["attemptAtMs"], nowMs);
}

TEST_F(CoverRecoveryServiceTest, UnknownReasonsAndOddStoredValuesFallBack)
{
    const QString uuid = addCopy();
    runTask(service.fail(uuid, QStringLiteral("disk_on_fire"), kUp));
    Json stored = issue(uuid);
    EXPECT_EQ(stored["reason"], "transfer_failed");
    EXPECT_EQ(stored["action"], "transfer_failed");
    EXPECT_EQ(stored["attempts"], 0); // a failure is no attempt
    EXPECT_TRUE(stored["attemptAtMs"].is_null());

    // Values another writer left: a strange reason, counts that are no integers.
    const struct {
        Json old;
        // Expected after one more attempt: an integer 4 gives 5, while the string "4", the float
        // 4.0 and a value that is no object count as zero and give 1.
        qint64 attempts;
        const char *reason;
    } cases[] = {
        {Json{{"reason", "odd"}, {"attempts", 4}}, 5, "transfer_failed"},
        {Json{{"reason", "verification_failed"}, {"attempts", "4"}}, 1, "verification_failed"},
        {Json{{"reason", 3}, {"attempts", 4.0}}, 1, "transfer_failed"},
        {Json::array({1}), 1, "transfer_failed"}, // no object: no old issue
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(dumpJson(c.old));
        setIssue(uuid, c.old);
        runTask(service.attempt(uuid, kUp));
        stored = issue(uuid);
        EXPECT_EQ(stored["attempts"], c.attempts);
        EXPECT_EQ(stored["reason"], c.reason);
    }
    // A failure keeps the integer count of 2 without raising it, but turns a time that is not a
    // number into null.
    setIssue(uuid, Json{{"attempts", 2}, {"attemptAtMs", "noon"}});
    runTask(service.fail(uuid, QStringLiteral("local_unreadable"), kUp));
    EXPECT_EQ(issue(uuid)["attempts"], 2);
    EXPECT_TRUE(issue(uuid)["attemptAtMs"].is_null());
}

TEST_F(CoverRecoveryServiceTest, WritesLeaveTheOtherExtensionKeysAndClearRemovesTheIssue)
{
    const QString uuid = addCopy();
    runTask(BookSyncStore(*db).updateExtensions(uuid, Json{{"shelfName", "Hall"}, {"tags", {"signed"}}}));
    runTask(service.attempt(uuid, kUp));
    runTask(service.clear(uuid));
    const Json record = extensions(uuid);
    EXPECT_EQ(record["shelfName"], "Hall");
    EXPECT_EQ(record["tags"], Json({"signed"}));
    // Clearing leaves the key with a null value, so readers must test the value and not the
    // presence of the key.
    EXPECT_TRUE(record.contains("coverIssue"));
    EXPECT_TRUE(record["coverIssue"].is_null());
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(issues(0).isEmpty());

    // After a clear the next attempt starts over.
    runTask(service.attempt(uuid, kUp));
    EXPECT_EQ(issue(uuid)["attempts"], 1);
}

TEST_F(CoverRecoveryServiceTest, ListsLiveIssuesLatestFirstTwentyAPage)
{
    QStringList expected; // latest atMs first, then by id
    const QString removed = addCopy(QStringLiteral("Removed"), true);
    // Its time is later than the others', so it would head the list if removed copies were shown.
    setIssue(removed, Json{{"reason", "local_missing"}, {"atMs", nowMs + 100}});
    addCopy(QStringLiteral("No issue"));
    for (int i = 0; i < 25; ++i) {
        const QString uuid = addCopy(QStringLiteral("Copy %1").arg(i));
        // Pairs share a time: the lower id (the older copy) comes first.
        setIssue(uuid, Json{{"reason", "transfer_failed"}, {"atMs", nowMs - (i / 2) * 1000}});
        // Copies are made in the order they should be listed. Integer division puts copies 0 and 1
        // at nowMs, 2 and 3 one second earlier, and so on to copy 24 alone at twelve seconds,
        // while ids rise with each insert.
        expected << uuid;
    }
    EXPECT_EQ(count(), 25);

    const QList<CoverRecoveryIssue> first = issues(0);
    ASSERT_EQ(first.size(), 20);
    EXPECT_EQ(first.front().uuid, expected.front());
    EXPECT_EQ(first.front().title, QStringLiteral("Copy 0"));
    EXPECT_EQ(dumpJson(first.front().issue), dumpJson(Json{{"reason", "transfer_failed"}, {"atMs", nowMs}}));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(first.at(i).uuid, expected.at(i)) << i;

    const QList<CoverRecoveryIssue> rest = issues(20);
    ASSERT_EQ(rest.size(), 5);
    EXPECT_EQ(rest.back().uuid, expected.back());
    // A negative offset reads as the first page.
    EXPECT_EQ(issues(-20).front().uuid, first.front().uuid);
    EXPECT_EQ(issues(-20).size(), 20);
    EXPECT_TRUE(issues(25).isEmpty());

    // A damaged extension record of another copy breaks neither.
    const QString damaged = addCopy(QStringLiteral("Damaged"));
    // Written with plain SQL because the text is cut off in the middle, which a dumped Json value
    // would not be.
    await(db->run([damaged](Connection &c) {
        c.execute("INSERT INTO book_extensions(uuid, record) VALUES(?, '{\"coverIssue\": {')", damaged);
    }));
    EXPECT_EQ(count(), 25);
    EXPECT_EQ(issues(20).size(), 5);
}

TEST(CoverRecoveryGuidance, EachReasonHasItsTextAndOthersReadAsATransferFailure)
{
    const struct {
        const char *reason;
        const char *text;
    } table[] = {
        {"local_missing", "Restore the original photo from a full backup, or replace the cover in the book editor."},
        {"local_unreadable", "Replace this cover with a readable JPEG, PNG or WebP image in the book editor."},
        {"transfer_failed", "Check your connection and retry this copy."},
        {"verification_failed", "Retry to fetch a verified cover. Your local photo is safe."},
        {"synchronized_file_damaged", "Retry to restore this synchronized photo from your account."},
        {"something_else", "Check your connection and retry this copy."},
    };
    for (const auto &row : table)
        EXPECT_EQ(CoverRecoveryService::guidance(QString::fromLatin1(row.reason)), QString::fromUtf8(row.text))
            << row.reason;
    // The five named reasons in the table are the whole set, so a new one must change this number
    // and should get its own row. The last row stands for an unknown name.
    EXPECT_EQ(CoverRecoveryService::reasons().size(), 5);
}
