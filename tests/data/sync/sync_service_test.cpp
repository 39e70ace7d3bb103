/*
 * Pins down the order, size and content of a pass's requests, and what stays in the library when
 * one fails. A pass runs in cycles: movement commands go one by one to book-state.php, then queued
 * rows go as a batch to sync.php, and cycles repeat until an empty batch serves as the book pull.
 * Movements, notifications and their acknowledgements follow. Tests compare the fake server's
 * request log with the device's outbox, cursors and conflicts, and clear the log after setup so
 * that counts cover the pass under test.
 */
#include "data/sync/sync_service_fixture.h"

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::FakeProductServer;
using test::HttpReply;
using test::ScriptStep;
using test::runTask;
using test::SyncDevice;
using test::requestPaths;
using test::sentChanges;

const QString kWrongLibrary = QStringLiteral("Select the signed-in account library to sync.");

class SyncPassTest : public ::testing::Test {
protected:
    // Declared before `device`, which keeps a reference to it and signs in to it while being
    // constructed.
    FakeAccountServer server;
    SyncDevice device{server};
};

TEST_F(SyncPassTest, AnEmptyOutboxPullsBooksThenMovementsAndNotifications)
{
    // Three books at two a page need two pulls: the first brings two and reports more, the second
    // brings the third. That is why the sync path appears twice below.
    server.setPageSize(2);
    for (const char *uuid : {"b-1", "b-2", "b-3"})
        server.editFromAnotherDevice(uuid, {{"title", std::string("Title ") + uuid}});
    server.addNotification({{"id", "n-1"}, {"type", "price_drop"}, {"createdAt", 1700000000000}});

    const SyncResult result = device.sync();

    // The 3 counts books; the stored notification does not add to it.
    EXPECT_EQ(result, (SyncResult{0, 3, std::nullopt}));
    EXPECT_EQ(requestPaths(server),
              (QList<QByteArray>{"/api/sync.php", "/api/sync.php", "/api/movements.php", "/api/notifications.php",
                                 "/api/notifications-ack.php"}));
    const auto syncs = server.requests("/api/sync.php");
    // The whole key list is compared, in order, so an added, dropped or moved key in the request
    // fails here.
    EXPECT_EQ(FakeProductServer::keysOf(syncs[0]),
              (QStringList{"protocolVersion", "token", "cursor", "changes"}));
    EXPECT_EQ(FakeProductServer::bodyOf(syncs[0])["protocolVersion"], 3);
    EXPECT_EQ(FakeProductServer::bodyOf(syncs[0])["changes"], Json::array());
    // The second page is asked for from the cursor the first one returned, not from zero again.
    EXPECT_GT(FakeProductServer::bodyOf(syncs[1])["cursor"].get<qint64>(), 0);
    EXPECT_EQ(FakeProductServer::keysOf(server.requests("/api/movements.php")[0]), (QStringList{"token", "cursor"}));
    EXPECT_EQ(FakeProductServer::keysOf(server.requests("/api/notifications-ack.php")[0]),
              (QStringList{"token", "deviceId", "ids", "readIds"}));
    EXPECT_EQ(device.book("b-3")->title, QStringLiteral("Title b-3"));
    EXPECT_EQ(server.storedNotifications(device.deviceId()), QStringList{"n-1"});

    // Nothing new: one pull each, and nothing owed to acknowledge.
    server.https().clearRequests();
    EXPECT_EQ(device.sync(), (SyncResult{0, 0, std::nullopt}));
    EXPECT_EQ(requestPaths(server),
              (QList<QByteArray>{"/api/sync.php", "/api/movements.php", "/api/notifications.php"}));
}

TEST_F(SyncPassTest, OneHundredFiftyRowsGoAsOneHundredThenFiftyThenAPull)
{
    device.transaction([](Connection &c) {
        for (int i = 0; i < 150; ++i)
            BookRepository::insertCopy(c, BooksCompanion::insert(QStringLiteral("Copy %1").arg(i), BookList::library, true));
    });

    const SyncResult result = device.sync();

    QList<qsizetype> sizes;
    for (const QStringList &ids : sentChanges(server))
        sizes.append(ids.size());
    // A batch holds at most 100 rows, so 150 go as 100 and 50. Each batch that removed rows starts
    // another cycle, and the third finds the outbox empty and sends the 0 that pulls.
    EXPECT_EQ(sizes, (QList<qsizetype>{100, 50, 0}));
    EXPECT_EQ(result.sent, 150);
    EXPECT_EQ(server.bookCount(), 150);
    EXPECT_EQ(device.outboxSize(), 0);
}

TEST_F(SyncPassTest, TheNewerRowOfACopyGoesInTheCycleAfterTheOlderOneLeft)
{
    const QString uuid = device.addCopy(QStringLiteral("Dune"));
    device.sync();
    device.edit(uuid, {{"rating", 4.0}});
    // Freezing marks the row as in flight without sending anything. The next edit can then no
    // longer be merged into it and has to open a second row.
    device.sql([uuid](Connection &c) { return BookSyncStore::freezeNext(c); }); // an earlier pass sent it
    device.edit(uuid, {{"notes", "lent once"}});
    ASSERT_EQ(device.outbox(uuid).size(), 2u);
    const QString first = device.outbox(uuid)[0].mutationId;
    const QString second = device.outbox(uuid)[1].mutationId;
    server.https().clearRequests();

    EXPECT_EQ(device.sync().sent, 2);

    // The two rows of one copy do not share a batch, although both were waiting when the pass
    // began. The newer one waits for the older to be acknowledged, which gives one id, one id and
    // then the empty pull.
    EXPECT_EQ(sentChanges(server), (QList<QStringList>{{first}, {second}, {}}));
    EXPECT_EQ(server.book(uuid)["rating"], 4.0);
    EXPECT_EQ(server.book(uuid)["notes"], "lent once");
    EXPECT_FALSE(device.book(uuid)->dirty);
}

TEST_F(SyncPassTest, RevisionsAndCursorsPastThirtyTwoBitsRoundTrip)
{
    // Larger than 2^32 (4,294,967,296), so a revision or cursor squeezed through a 32-bit integer
    // anywhere on the way would come back as a different number.
    const qint64 base = 5'000'000'000;
    server.setCounterBase(base);
    server.editFromAnotherDevice("far", {{"title", "Far Away"}});
    server.addMovement({{"id", "e-far"}, {"bookUuid", "far"}, {"type", "lost"}, {"eventAt", 1}});
    server.addNotification({{"id", "n-far"}, {"type", "series"}, {"createdAt", 1}});
    const QString mine = device.addCopy(QStringLiteral("Near"));

    device.sync();
    device.edit(mine, {{"notes", "again"}});
    device.sync();

    EXPECT_GT(device.cursor(QStringLiteral("bookCursor")), base);
    EXPECT_GT(device.cursor(QStringLiteral("movementCursor")), base);
    EXPECT_GT(device.cursor(QStringLiteral("notificationCursor")), base);
    const auto syncs = server.requests("/api/sync.php");
    // The last request is the empty pull after the edit's batch. It went out with the cursor
    // already stored and its reply moved that no further, so the two are equal.
    EXPECT_EQ(FakeProductServer::bodyOf(syncs.last())["cursor"].get<qint64>(), device.cursor("bookCursor"));
    // The edit went with the server's 64-bit revision as its base and was taken.
    const Json change = FakeProductServer::bodyOf(syncs[syncs.size() - 2])["changes"][0];
    // Revisions count per copy here: the upload of this copy made base + 1, although "far" was
    // written earlier, and the edit then makes base + 2.
    EXPECT_EQ(change["baseRevision"].get<qint64>(), base + 1);
    EXPECT_EQ(server.revision(mine), base + 2);
    EXPECT_EQ(server.book(mine)["notes"], "again");
}

TEST_F(SyncPassTest, ThePassRunsOnlyForTheSignedInAccountLibrary)
{
    struct Case {
        const char *name;
        // A function instead of a ready service, because each case builds on a device of its own
        // that does not exist yet when the table is filled.
        std::function<std::unique_ptr<SyncService>(SyncDevice &)> service;
    };
    const std::vector<Case> cases = {
        {"the local library", [](SyncDevice &d) { return d.makeService(LibraryScope::local()); }},
        {"another user's library",
         [](SyncDevice &d) { return d.makeService(LibraryScope::account(d.apiBase, 8)); }},
        {"a client of another server",
         [](SyncDevice &d) {
             // The scope matches the stored session and just the client points elsewhere, so this
             // case fails on the client's address alone.
             return d.makeService(LibraryScope::account(d.apiBase, FakeAccountServer::fixtureUserId()),
                                  QStringLiteral("https://127.0.0.1:1"));
         }},
        {"signed out",
         [](SyncDevice &d) {
             // The device signed in when it was constructed, so the session has to be cleared
             // here, before the pass, while the scope still names the right account.
             runTask(d.settings->clearSession());
             return d.makeService(LibraryScope::account(d.apiBase, FakeAccountServer::fixtureUserId()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice fresh{server};
        fresh.service = c.service(fresh);
        const auto failure = fresh.failedSync();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kWrongLibrary);
        // No status code means the refusal was made locally, before any reply. The check after the
        // loop confirms that no case sent a request to the shared server.
        EXPECT_FALSE(failure->statusCode());
    }
    EXPECT_TRUE(requestPaths(server).isEmpty());
}

TEST_F(SyncPassTest, AReplyThatArrivesAfterTheAccountChangedIsNotApplied)
{
    server.editFromAnotherDevice("b-1", {{"title", "Elsewhere"}});
    // The handler runs while the pass waits for this reply, so the change of account falls between
    // request and answer. The page it returns would move the cursor to 9; the pass must notice the
    // flag first and leave the cursor at 0.
    server.route("/api/movements.php", [this](const test::HttpRequest &, const Json &) {
        device.alive = false; // the registry rebuilt the service meanwhile
        return HttpReply::json(R"({"movements": [{"id": "e", "bookUuid": "b-1", "revision": 1}], "nextCursor": 9})");
    });

    const auto failure = device.failedSync();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), QStringLiteral("The account changed. Sync stopped."));
    EXPECT_EQ(device.cursor(QStringLiteral("movementCursor")), 0);
    EXPECT_TRUE(device.book("b-1")); // the book page before it stays applied
    // The pass stops at the discarded page and does not go on to the next feed.
    EXPECT_EQ(server.count("/api/notifications.php"), 0);
}

TEST_F(SyncPassTest, AFeedThatNeverMovesOnEndsThePassAfterApplyingItsPage)
{
    struct Case {
        const char *name;
        QByteArray path;
        Json reply; // null: the stuck feed of the fake
    };
    // What the cases share is a page that promises more without moving the cursor forward: it
    // repeats, is absent, or goes from the initial 0 to -1. Following such a promise would request
    // pages without end.
    const std::vector<Case> cases = {
        {"books, cursor repeated", "/api/sync.php", nullptr},
        {"movements, cursor repeated", "/api/movements.php", nullptr},
        {"notifications, cursor repeated", "/api/notifications.php", nullptr},
        {"books, more without a cursor", "/api/sync.php",
         {{"changes", {{{"uuid", "b-9"}, {"revision", 3}, {"title", "Kept"}}}}, {"hasMore", true}}},
        {"movements, cursor going back", "/api/movements.php",
         {{"movements", Json::array()}, {"nextCursor", -1}, {"hasMore", true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccountServer fresh;
        SyncDevice d{fresh};
        // A null reply keeps the fake's own page and just freezes its cursor; the other cases
        // script the whole page.
        if (c.reply.is_null())
            fresh.setStuckCursor(c.path, true);
        else
            fresh.script(c.path, ScriptStep::json(c.reply));

        const auto failure = d.failedSync();

        ASSERT_TRUE(failure);
        // The failure concerns the content of a reply that succeeded as HTTP, hence the 200. One
        // request to the path shows that the pass did not ask again.
        EXPECT_EQ(failure->statusCode(), 200);
        EXPECT_EQ(fresh.count(c.path), 1);
        // Just the scripted book page has a row to look for. It is stored although the pass
        // failed, so the page is applied before the cursor is judged.
        if (c.reply.is_object() && c.reply.contains("changes")) {
            EXPECT_EQ(d.book("b-9")->title, QStringLiteral("Kept"));
        }
    }
}

TEST_F(SyncPassTest, ADuplicateAcknowledgementCountsOnce)
{
    const QString uuid = device.addCopy(QStringLiteral("Twice"));
    const std::string id = device.outbox(uuid)[0].mutationId.toStdString();
    const Json ack = {{"uuid", uuid.toStdString()}, {"mutationId", id}, {"revision", 1},
                      {"record", {{"title", "Twice"}}}};
    // The same acknowledgement twice in one reply. Counting list entries would give 2, while
    // counting mutation ids gives the expected 1.
    server.script("/api/sync.php", ScriptStep::json({{"acknowledged", {ack, ack}}, {"nextCursor", 0}}));

    EXPECT_EQ(device.sync().sent, 1);
    EXPECT_EQ(device.outboxSize(), 0);
}

TEST_F(SyncPassTest, AnAcknowledgementOfRowsNotSentStartsNoFurtherCycle)
{
    const QString uuid = device.addCopy(QStringLiteral("Ignored"));
    // A server that answers every request with an acknowledgement of some
    // other mutation: the row never leaves, so the cycles must stop.
    server.route("/api/sync.php", [](const test::HttpRequest &, const Json &) {
        return HttpReply::json(R"({"acknowledged": [{"uuid": "zz", "mutationId": "other", "revision": 1,
                                   "record": {}}], "nextCursor": 0})");
    });

    const SyncResult result = device.sync();

    // Another cycle needs a sent row to have left the outbox. The foreign id removes none, so the
    // pass goes on after a single request instead of sending the same row again and again.
    EXPECT_EQ(server.count("/api/sync.php"), 1);
    EXPECT_EQ(result.sent, 1); // what the server claimed
    ASSERT_EQ(device.outbox(uuid).size(), 1u);
    // Still frozen, so the row keeps its mutation id and content for the next attempt.
    EXPECT_TRUE(device.outbox(uuid)[0].frozen);
}

TEST_F(SyncPassTest, ABatchTooLargeDownToOneRecordEndsThePassAndLosesNothing)
{
    device.transaction([](Connection &c) {
        for (int i = 0; i < 8; ++i)
            BookRepository::insertCopy(c, BooksCompanion::insert(QStringLiteral("Copy %1").arg(i), BookList::library, true));
    });
    server.setBatchLimits(10); // no record fits

    const auto failure = device.failedSync();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), QStringLiteral("sync_batch_too_large"));
    QList<qsizetype> sizes;
    for (const QStringList &ids : sentChanges(server))
        sizes.append(ids.size());
    // Each refusal halves the batch: 8, 4, 2, 1. A single record cannot be split further, so at
    // that point the server's error ends the pass.
    EXPECT_EQ(sizes, (QList<qsizetype>{8, 4, 2, 1}));
    EXPECT_EQ(device.outboxSize(), 8);
    // The failure comes before the other feeds, so none of them is read in this pass.
    EXPECT_EQ(server.count("/api/movements.php"), 0);

    // With room for two the next pass sends them all, with the same ids.
    const QStringList firstIds = sentChanges(server)[0];
    server.https().clearRequests();
    // Now the limit is on the number of records, not on their size, so halving reaches a batch
    // that fits.
    server.setBatchLimits(std::nullopt, 2);
    EXPECT_EQ(device.sync().sent, 8);
    // The first request carries all eight ids again, in the same order: the smaller size found by
    // the failed pass is not remembered, and the rows were not given new ids.
    EXPECT_EQ(sentChanges(server)[0], firstIds);
    EXPECT_EQ(device.outboxSize(), 0);
}

// --- movement commands --------------------------------------------------------

class SyncCommandTest : public SyncPassTest {
protected:
    // A copy the server has, then lent locally.
    QString lentCopy()
    {
        const QString uuid = device.addCopy(QStringLiteral("Lent"));
        // Uploads the new copy first, so the loan recorded below is the one row left in its outbox
        // and the tests can take it from index 0.
        device.sync();
        MovementDetails details;
        details.eventAt = QDateTime(QDate(2024, 3, 5), QTime(15, 0));
        details.destination = QStringLiteral("Ada");
        details.dueAt = QDateTime(QDate(2024, 4, 1), QTime(9, 0));
        device.transaction([uuid, details](Connection &c) {
            MovementService::recordMovement(c, uuid, OwnershipState::loaned, details);
        });
        // Removes the upload from the log, so that a test counts just the requests of its own
        // pass.
        server.https().clearRequests();
        return uuid;
    }
};

TEST_F(SyncCommandTest, ACommandGoesAloneWithoutItsLocalKeysAndStoresTheServersEvent)
{
    const QString uuid = lentCopy();

    EXPECT_EQ(device.sync().sent, 1);

    const auto posts = server.requests("/api/book-state.php");
    ASSERT_EQ(posts.size(), 1);
    // An exact list, so a key that belongs to the local queue alone would show up here as a
    // mismatch.
    EXPECT_EQ(FakeProductServer::keysOf(posts[0]),
              (QStringList{"protocolVersion", "token", "uuid", "mutationId", "baseRevision", "action", "movementType",
                           "eventId", "destination", "eventDate", "dueDate", "notes", "amount"}));
    EXPECT_EQ(server.book(uuid)["ownershipState"], "loaned");
    EXPECT_EQ(device.book(uuid)->ownershipState, OwnershipState::loaned);
    EXPECT_FALSE(device.book(uuid)->dirty);
    const auto events = device.sql([uuid](Connection &c) { return MovementService::forBook(c, uuid); });
    // One event, now with a revision: the server's version took the place of the local one instead
    // of being stored beside it.
    ASSERT_EQ(events.size(), 1);
    EXPECT_GT(events[0].record()["revision"].get<qint64>(), 0);
    EXPECT_TRUE(events[0].isOpenLoan());
    // The command left in the first cycle; the second found nothing and pulled.
    EXPECT_EQ(sentChanges(server), (QList<QStringList>{{}}));
}

TEST_F(SyncCommandTest, RefusedCommandsBecomeConflictsAndSendNoSyncRequest)
{
    struct Case {
        const char *name;
        HttpReply reply;
        qint64 revision; // -1: the server copy's revision
        bool record;
        QStringList fields;
        std::optional<QString> message;
    };
    // The reply decides what the conflict entry holds. A book object gives the record and its
    // revision, 41 here; without one, or with null, the revision is 0. A 409 names fields and has
    // no message. The other statuses name no fields and take the reply's message, then its error
    // code, and for a page that is not JSON a text built from the status, as with the 404.
    const std::vector<Case> cases = {
        {"409 with the book only", HttpReply::json(R"({"error": "conflict", "book": {"revision": 41, "ownershipState": "sold"}})", 409),
         41, true, {"ownershipState"}, std::nullopt},
        {"409 naming its fields",
         HttpReply::json(R"({"error": "conflict", "book": {"revision": 41}, "conflictingFields": ["dueDate"]})", 409), 41,
         true, {"dueDate"}, std::nullopt},
        {"404 as a web page", HttpReply{404, "<html>gone</html>", "text/html", {}}, 0, false, {},
         QStringLiteral("Unexpected server response (404).")},
        {"410 with its message", HttpReply::json(R"({"error": "gone", "message": "This loan is no longer open."})", 410), 0,
         false, {}, QStringLiteral("This loan is no longer open.")},
        {"422 with the book", HttpReply::json(R"({"error": "invalid_command", "book": {"revision": 41}})", 422), 41, true,
         {}, QStringLiteral("invalid_command")},
        {"400 with a null book", HttpReply::json(R"({"error": "bad_request", "book": null})", 400), 0, false, {},
         QStringLiteral("bad_request")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccountServer fresh;
        SyncDevice d{fresh};
        const QString uuid = d.addCopy(QStringLiteral("Lent"));
        d.sync();
        d.transaction([uuid](Connection &conn) {
            MovementDetails details;
            details.eventAt = QDateTime::currentDateTime();
            MovementService::recordMovement(conn, uuid, OwnershipState::loaned, details);
        });
        fresh.https().clearRequests();
        // Scripted after the setup pass, so that the refusal meets the loan command and not the
        // upload of the copy.
        fresh.script("/api/book-state.php", ScriptStep::answer(c.reply));

        const SyncResult result = d.sync();

        EXPECT_EQ(result.sent, 0);
        EXPECT_EQ(fresh.count("/api/sync.php"), 0);
        // A refusal is not a failure of the pass: the book request is skipped, but the movement
        // feed is still read.
        EXPECT_EQ(fresh.count("/api/movements.php"), 1);
        const QList<Json> conflicts = d.conflicts();
        ASSERT_EQ(conflicts.size(), 1);
        const Json &entry = conflicts[0];
        EXPECT_EQ(entry["uuid"], uuid.toStdString());
        EXPECT_EQ(entry["revision"].get<qint64>(), c.revision);
        EXPECT_EQ(entry["record"].is_object(), c.record);
        QStringList fields;
        for (const Json &f : entry["conflictingFields"])
            fields.append(toQ(f.get<std::string>()));
        EXPECT_EQ(fields, c.fields);
        if (c.message)
            EXPECT_EQ(entry["message"], c.message->toStdString());
        else
            EXPECT_FALSE(entry.contains("message"));
        // The refused command is kept and marked blocked, not deleted, so the local change is
        // still there to be resolved.
        EXPECT_TRUE(d.outbox(uuid)[0].blocked);
    }
}

TEST_F(SyncCommandTest, OtherCommandFailuresEndThePass)
{
    struct Case {
        const char *name;
        HttpReply reply;
        // Empty where the failure has no HTTP status to compare: the last case was answered with
        // success but lacks the revision the client needs.
        std::optional<int> status;
    };
    // The first two show the limit of the conflict rule: a 409 counts as a conflict just when its
    // body holds a book object. With a text book or no JSON there is nothing to build an entry
    // from, so it ends the pass like the 500 and the 403.
    const std::vector<Case> cases = {
        {"a text book", HttpReply::json(R"({"error": "conflict", "book": "sold"})", 409), 409},
        {"409 without a body", HttpReply{409, "conflict", "text/plain", {}}, 409},
        {"a server failure", HttpReply::json(R"({"error": "oops"})", 500), 500},
        {"unauthorised", HttpReply::json(R"({"error": "forbidden"})", 403), 403},
        {"a success without a revision", HttpReply::json(R"({"book": {"uuid": "x"}})"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccountServer fresh;
        SyncDevice d{fresh};
        const QString uuid = d.addCopy(QStringLiteral("Lent"));
        d.sync();
        d.transaction([uuid](Connection &conn) {
            MovementDetails details;
            details.eventAt = QDateTime::currentDateTime();
            MovementService::recordMovement(conn, uuid, OwnershipState::loaned, details);
        });
        fresh.https().clearRequests();
        fresh.script("/api/book-state.php", ScriptStep::answer(c.reply));

        // Caught as std::exception because the cases need not share one type; the status is looked
        // at separately below.
        EXPECT_THROW(d.sync(), std::exception);

        EXPECT_TRUE(d.conflicts().isEmpty());
        ASSERT_EQ(d.outbox(uuid).size(), 1u);
        // Frozen but not blocked: the command is neither lost nor turned into a conflict, and the
        // next pass sends it again with the same id.
        EXPECT_TRUE(d.outbox(uuid)[0].frozen);
        EXPECT_FALSE(d.outbox(uuid)[0].blocked);
        EXPECT_EQ(fresh.count("/api/sync.php"), 0);
        if (c.status) {
            // The throw check above does not hand over its exception, so the pass is run a second
            // time to read the status. The first run used up the scripted reply, which has to be
            // queued again, and the command is still in the outbox to meet it.
            const auto failure = [&]() -> std::optional<ApiException> {
                fresh.script("/api/book-state.php", ScriptStep::answer(c.reply));
                return d.failedSync();
            }();
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->statusCode(), c.status);
        }
    }
}

TEST_F(SyncCommandTest, ACommandTakenAfterItsReplyWasLostIsAnsweredAgainAndAppliedOnce)
{
    const QString uuid = lentCopy();
    const QString id = device.outbox(uuid)[0].mutationId;
    // The server carries out the command and then the connection drops. To the client this looks
    // the same as a request that did not arrive.
    server.script("/api/book-state.php", ScriptStep::droppedAfter());

    const auto failure = device.failedSync();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), QStringLiteral("network_error"));

    // The retry counts as sent, yet the server recognises the mutation id and answers without
    // applying it again, so there is still one application and one movement.
    EXPECT_EQ(device.sync().sent, 1);
    EXPECT_EQ(server.applications(id), 1);
    const auto posts = server.requests("/api/book-state.php");
    EXPECT_EQ(FakeProductServer::bodyOf(posts.last())["mutationId"], id.toStdString());
    EXPECT_EQ(server.movements(uuid).size(), 1);
    EXPECT_EQ(device.outboxSize(), 0);
}

TEST_F(SyncCommandTest, AnOversizedRecordEndsThePassAfterTheCyclesCommandsWent)
{
    const QString lent = lentCopy();
    const QString big = device.addCopy(QStringLiteral("Big"));
    // Sends the loan and the new copy, so the server knows both before the two changes below are
    // queued.
    device.sync();
    server.https().clearRequests();
    // Written past the editor's limits: the pass must still refuse to send it.
    device.transaction([big](Connection &c) {
        // Queued directly in the outbox instead of through edit(). The 300,000 characters alone
        // put the record over the byte limit of a request.
        BookSyncStore::enqueue(c, big, {{"description", std::string(300000, 'x')}});
    });
    device.transaction([lent](Connection &c) {
        MovementService::returnBook(c, lent, MovementService::forBook(c, lent)[0].id());
    });

    try {
        device.sync();
        // Without this line a pass that ended normally would leave the test green. failedSync() is
        // no help here, since it catches ApiException alone.
        ADD_FAILURE() << "the oversized record was sent";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("One sync record exceeds the request byte limit."));
    }

    // The return was queued after the oversized row but still went out, because a cycle sends its
    // commands before it builds the batch. The batch then failed locally, so no sync request was
    // made.
    EXPECT_EQ(server.count("/api/book-state.php"), 1);
    EXPECT_EQ(server.count("/api/sync.php"), 0);
    EXPECT_EQ(server.book(lent)["ownershipState"], "active");
    // The row stays in the outbox, so refusing to send it does not lose the text.
    EXPECT_EQ(device.outbox(big).size(), 1u);
}

// --- notifications ----------------------------------------------------------

TEST_F(SyncPassTest, AcknowledgementsGoAHundredAtATimeAndReadMarksFollow)
{
    server.setPageSize(50);
    for (int i = 0; i < 150; ++i)
        server.addNotification({{"id", "n-" + std::to_string(i)}, {"type", "price_drop"}, {"createdAt", 1000 + i}});

    device.sync();

    // 150 notifications at 50 a page take three pulls. Acknowledgements are grouped separately
    // from the pages, by up to 100 ids, which makes two requests of 100 and 50.
    EXPECT_EQ(server.count("/api/notifications.php"), 3);
    const auto acks = server.requests("/api/notifications-ack.php");
    ASSERT_EQ(acks.size(), 2);
    EXPECT_EQ(FakeProductServer::bodyOf(acks[0])["ids"].size(), 100u);
    EXPECT_EQ(FakeProductServer::bodyOf(acks[1])["ids"].size(), 50u);
    EXPECT_EQ(server.storedNotifications(device.deviceId()).size(), 150);

    // A read mark set after the ids were acknowledged is a debt of its own: the next pass sends
    // one request with an empty "ids" and just this id in "readIds".
    device.sql([](Connection &c) { NotificationService::markRead(c, QStringLiteral("n-3"), 5000); });
    server.https().clearRequests();
    device.sync();
    ASSERT_EQ(server.count("/api/notifications-ack.php"), 1);
    const Json body = FakeProductServer::bodyOf(server.requests("/api/notifications-ack.php")[0]);
    EXPECT_EQ(body["ids"], Json::array());
    EXPECT_EQ(body["readIds"], Json::array({"n-3"}));
    EXPECT_EQ(server.readMarks(device.deviceId()), QStringList{"n-3"});
}

TEST_F(SyncPassTest, AnInvalidPageRollsBackAndEndsThePass)
{
    // The first record is valid and the second has a number as its id. The page is stored as a
    // whole or not at all, so the good record must vanish too and the cursor must stay at 0
    // instead of moving to 4.
    server.script("/api/notifications.php",
                  ScriptStep::json({{"notifications", {{{"id", "ok"}, {"revision", 1}, {"createdAt", 1}, {"type", "x"}},
                                                       {{"id", 5}}}},
                                    {"nextCursor", 4}}));

    // Catches the wider VeltraneError and keeps its message, because the failure comes from
    // checking a record and not from the HTTP exchange.
    const auto failure = [&]() -> std::optional<QString> {
        try {
            device.sync();
        } catch (const VeltraneError &e) {
            return e.message();
        }
        return std::nullopt;
    }();

    EXPECT_EQ(failure, QStringLiteral("Invalid notification record."));
    EXPECT_EQ(device.cursor(QStringLiteral("notificationCursor")), 0);
    EXPECT_EQ(device.sql([](Connection &c) { return *c.queryInt64("SELECT COUNT(*) FROM notification_inbox"); }), 0);
    // Nothing from the page was kept, so there is nothing to acknowledge, and the server can
    // deliver the same page again.
    EXPECT_EQ(server.count("/api/notifications-ack.php"), 0);
}

} // namespace
} // namespace veltrane
