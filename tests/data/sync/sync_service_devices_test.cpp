/*
 * Puts two SyncDevice installations on one FakeAccountServer and checks how edits, field conflicts
 * and loans travel between them. Data crosses when a device runs a pass: the writer's pass
 * uploads, the other's later pass downloads, so the order of the sync() calls decides who sees a
 * merge and who gets the conflict. The last test uses a single device instead and loses the reply
 * to one chosen request of a pass, then checks through mutation ids that the next pass resends the
 * work and the server applies it once.
 */
#include "data/sync/sync_service_fixture.h"

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::FakeProductServer;
using test::ScriptStep;
using test::SyncDevice;
using test::sentChanges;

// Two installations on one account, each with its own library folder.
class TwoDevicesTest : public ::testing::Test {
protected:
    FakeAccountServer server;
    // Declaration order matters: `second` copies the stored sign-in of `first` in its constructor,
    // so `first` must be fully built, and both hold a reference to `server`.
    SyncDevice first{server};
    SyncDevice second{server, &first};
};

TEST_F(TwoDevicesTest, EditsOnOneShowOnTheOtherAndDisjointEditsMerge)
{
    const QString uuid = first.addCopy(QStringLiteral("The Left Hand"));
    first.sync();
    EXPECT_EQ(second.sync().received, 1);
    EXPECT_EQ(second.book(uuid)->title, QStringLiteral("The Left Hand"));
    EXPECT_FALSE(second.book(uuid)->dirty);

    // Both edit before either syncs again, different fields.
    first.edit(uuid, {{"title", "The Left Hand of Darkness"}});
    second.edit(uuid, {{"notes", "signed copy"}, {"rating", 5.0}});
    first.sync();
    // The upload of `first` has already moved the server past the revision this edit was based on.
    // It is still accepted, because title does not overlap with notes and rating.
    second.sync();
    // The earlier pass of `first` ran before the notes and rating reached the server, so it needs
    // one more pass to receive them.
    first.sync();

    for (SyncDevice *device : {&first, &second}) {
        const auto book = device->book(uuid);
        EXPECT_EQ(book->title, QStringLiteral("The Left Hand of Darkness"));
        EXPECT_EQ(book->notes, QStringLiteral("signed copy"));
        EXPECT_EQ(book->rating, 5.0);
        EXPECT_FALSE(book->dirty);
        EXPECT_TRUE(device->conflicts().isEmpty());
    }
    EXPECT_NE(first.deviceId(), second.deviceId());
}

TEST_F(TwoDevicesTest, TheSameFieldEditedOnBothIsAConflictOnTheLater)
{
    const QString uuid = first.addCopy(QStringLiteral("Kindred"));
    first.sync();
    second.sync();
    first.edit(uuid, {{"title", "Kindred (first)"}});
    second.edit(uuid, {{"title", "Kindred (second)"}});
    first.sync();

    // `second` is the later one to upload, so its edit is the one refused. Swapping this pass with
    // the one before it would put the conflict on `first`.
    second.sync();

    const QList<Json> conflicts = second.conflicts();
    ASSERT_EQ(conflicts.size(), 1);
    EXPECT_EQ(conflicts[0]["conflictingFields"], Json::array({"title"}));
    EXPECT_EQ(conflicts[0]["record"]["title"], "Kindred (first)");
    // The refused edit still shows locally until it is resolved.
    EXPECT_EQ(second.book(uuid)->title, QStringLiteral("Kindred (second)"));
    EXPECT_EQ(server.book(uuid)["title"], "Kindred (first)");
}

TEST_F(TwoDevicesTest, ALoanRecordedOnOneShowsTheCopyLoanedOnTheOther)
{
    const QString uuid = first.addCopy(QStringLiteral("Earthsea"));
    first.sync();
    second.sync();
    first.transaction([uuid](Connection &c) {
        MovementDetails details;
        details.eventAt = QDateTime(QDate(2024, 6, 1), QTime(10, 0));
        details.destination = QStringLiteral("Sam");
        MovementService::recordMovement(c, uuid, OwnershipState::loaned, details);
    });
    first.sync();

    second.sync();

    EXPECT_EQ(second.book(uuid)->ownershipState, OwnershipState::loaned);
    const auto events = second.sql([uuid](Connection &c) { return MovementService::forBook(c, uuid); });
    // Guards the index below, and the id of this downloaded event is what the return is recorded
    // against.
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0].isOpenLoan());
    EXPECT_EQ(events[0].destination(), QStringLiteral("Sam"));

    // Returned on the other device: back to active on both.
    second.transaction([uuid, id = events[0].id()](Connection &c) { MovementService::returnBook(c, uuid, id); });
    // The returning device has to upload before the other pulls. In the reverse order `first`
    // would still show the open loan.
    second.sync();
    first.sync();
    EXPECT_EQ(first.book(uuid)->ownershipState, OwnershipState::active);
    const auto back = first.sql([uuid](Connection &c) { return MovementService::forBook(c, uuid); });
    // Still one event: the return closes the existing loan instead of adding a second movement.
    ASSERT_EQ(back.size(), 1);
    EXPECT_FALSE(back[0].isOpenLoan());
}

TEST_F(TwoDevicesTest, EchoedCopiesInTheReplyChangeNothing)
{
    server.setEchoOwnChanges(true);
    const QString uuid = first.addCopy(QStringLiteral("Echo"));
    first.edit(uuid, {{"notes", "one"}});

    // Insert and edit both happened before any pass, so they left in one outbox row and count as
    // one sent change.
    EXPECT_EQ(first.sync().sent, 1);
    first.edit(uuid, {{"notes", "two"}});
    first.sync();

    EXPECT_EQ(first.book(uuid)->notes, QStringLiteral("two"));
    EXPECT_EQ(first.outboxSize(), 0);
    second.sync();
    EXPECT_EQ(second.book(uuid)->notes, QStringLiteral("two"));
}

// A pass interrupted at each of its requests in turn, the server having
// applied the request and its reply lost: the next pass sends the same ids,
// the server applies each once, and no edit is lost.
TEST(SyncPassInterrupted, AtEachRequestTheNextPassFinishesWithNothingLostOrDoubled)
{
    struct Stop {
        QByteArray path;
        int occurrence; // 0-based among the pass's requests of that path
    };
    // Occurrence 1 of the sync path is the closing pull: request 0 carries the new copies A and B,
    // and request 1 goes out with an empty change list.
    const std::vector<Stop> stops = {
        {"/api/book-state.php", 0}, {"/api/sync.php", 0}, {"/api/sync.php", 1},
        {"/api/movements.php", 0},  {"/api/notifications.php", 0}, {"/api/notifications-ack.php", 0},
    };
    for (const Stop &stop : stops) {
        SCOPED_TRACE(stop.path.toStdString() + " #" + std::to_string(stop.occurrence));
        FakeAccountServer server;
        SyncDevice device{server};
        // Uploaded before the loan is recorded, so that what remains queued for this copy is the
        // movement command alone, at index 0 of its outbox.
        const QString lent = device.addCopy(QStringLiteral("Lent"));
        device.sync();
        const QString a = device.addCopy(QStringLiteral("A"));
        const QString b = device.addCopy(QStringLiteral("B"));
        device.transaction([lent](Connection &c) {
            MovementDetails details;
            details.eventAt = QDateTime::currentDateTime();
            MovementService::recordMovement(c, lent, OwnershipState::loaned, details);
        });
        // Without a notification to store there would be nothing to acknowledge, and the stop at
        // the acknowledgement request would not be reached.
        server.addNotification({{"id", "n-1"}, {"type", "price_drop"}, {"createdAt", 1}});
        const QStringList ids = {device.outbox(lent)[0].mutationId, device.outbox(a)[0].mutationId,
                                 device.outbox(b)[0].mutationId};
        // Drops the setup pass from the log, so the ids gathered at the end come from the two
        // passes under test.
        server.https().clearRequests();

        QList<ScriptStep> steps;
        // Lets the earlier requests of this path through. For occurrence 1 the script is one
        // late(0) step and then droppedAfter(), so the second request is the one whose reply is
        // lost.
        for (int i = 0; i < stop.occurrence; ++i)
            steps.append(ScriptStep::late(0));
        steps.append(ScriptStep::droppedAfter());
        server.script(stop.path, steps);

        const auto failure = device.failedSync();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error(), QStringLiteral("network_error"));
        // An edit between the passes, of a copy whose row may be in flight.
        device.edit(a, {{"notes", "written meanwhile"}});

        const SyncResult result = device.sync();

        for (const QString &id : ids)
            EXPECT_EQ(server.applications(id), 1) << id.toStdString();
        EXPECT_EQ(server.book(a)["notes"], "written meanwhile");
        EXPECT_EQ(server.book(b)["title"], "B");
        EXPECT_EQ(server.book(lent)["ownershipState"], "loaned");
        EXPECT_EQ(device.outboxSize(), 0);
        EXPECT_EQ(device.book(a)->notes, QStringLiteral("written meanwhile"));
        EXPECT_EQ(device.book(lent)->ownershipState, OwnershipState::loaned);
        EXPECT_TRUE(device.conflicts().isEmpty());
        // Just the last entry is compared, which leaves room for an acknowledgement that was sent
        // twice because its first reply was lost.
        EXPECT_EQ(server.storedNotifications(device.deviceId()).last(), QStringLiteral("n-1"));
        // Every id of the first pass that went out went again unchanged.
        QSet<QString> sentIds;
        for (const QStringList &changes : sentChanges(server))
            for (const QString &id : changes)
                sentIds.insert(id);
        // Commands carry their mutation id at the top level of the body, not in a "changes" list,
        // so sentChanges() does not see them.
        for (const auto &request : server.requests("/api/book-state.php"))
            sentIds.insert(toQ(FakeProductServer::bodyOf(request)["mutationId"].get<std::string>()));
        for (const QString &id : ids)
            EXPECT_TRUE(sentIds.contains(id)) << id.toStdString();
        EXPECT_GE(result.sent, 0);
    }
}

} // namespace
} // namespace veltrane
