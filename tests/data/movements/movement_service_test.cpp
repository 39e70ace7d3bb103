/*
 * Exercises lending, disposal, return and reacquisition of book copies against a real database
 * file in a temporary folder. A local movement changes three things in one transaction: the event
 * in the history, a command in the outbox for the server, and the ownership state on the book row.
 * Server pages come in the other way through applyPage, which merges events by revision, keeps the
 * server's form as a shadow and advances a cursor. The tests read the tables back after each step,
 * and after a failure they check that nothing was left behind. The last tests cover BookMovement,
 * a read-only view of one event record, and its rule for overdue loans.
 */
#include "data/movements/movement_service.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "data/db/db_test_support.h"
#include "support/failure.h"
#include "support/outbox.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace veltrane;
using veltrane::test::await;
using veltrane::test::runTask;
using veltrane::test::TempDir;
using veltrane::test::failureOf;
using veltrane::test::OutboxRow;
using veltrane::test::readOutbox;

namespace {

QDateTime local(int y, int m, int d, int h, int min = 0)
{
    // Local time matters because eventDate and dueDate are calendar days. The expected date texts
    // hold in whatever time zone the tests run.
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime);
}

// Returns the keys in the order the object yields them, so comparing with a QStringList checks the
// field order of a record or command as well as its set of fields.
QStringList commandKeys(const Json &object)
{
    QStringList out;
    for (const auto &item : object.items())
        out << toQ(item.key());
    return out;
}

class MovementServiceTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the service, which refers to the database, goes
    // first, then the database closes its file, then the folder goes. Another order would break
    // that chain.
    TempDir dir;
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    MovementService service{*db};

    QString addCopy(OwnershipState state = OwnershipState::active, BookList list = BookList::library,
                    bool deleted = false, qint64 updatedAt = 1000)
    {
        BooksCompanion row;
        row.title = QStringLiteral("Dune");
        row.list = list;
        row.ownershipState = state;
        row.updatedAt = updatedAt;
        row.deleted = deleted;
        // The row starts clean and with a very old time, so a later dirty flag or raised updatedAt
        // can only come from the operation under test.
        row.dirty = false;
        const QString uuid = uuidV4();
        row.uuid = uuid;
        await(db->run([row](Connection &c) { BooksTable::insertBook(c, row); }));
        return uuid;
    }

    Book book(const QString &uuid)
    {
        // Dereferences the result without a check, so the uuid must belong to a row that addCopy
        // made.
        return *await(db->run([uuid](Connection &c) { return BooksTable::getByUuid(c, uuid); }));
    }

    std::vector<OutboxRow> outbox(const QString &uuid)
    {
        return await(db->run([uuid](Connection &c) { return readOutbox(c, uuid); }));
    }

    qint64 count(const char *table)
    {
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        return await(db->run([sql](Connection &c) { return *c.queryInt64(sql); }));
    }

    QList<BookMovement> history(const QString &uuid) { return runTask(service.forBook(uuid)); }

    // The default details carry only the event time. A successful call leaves the copy loaned, so
    // a second lend of the same copy is refused.
    QString lend(const QString &uuid, MovementDetails details = {.eventAt = local(2024, 3, 5, 15)})
    {
        return runTask(service.recordMovement(uuid, OwnershipState::loaned, details));
    }

    // A stored event written as the server would have it.
    void storeEvent(const Json &record)
    {
        await(db->run([record](Connection &c) {
            c.execute("INSERT INTO book_movements(event_id, uuid, revision, record) VALUES(?, ?, ?, ?)",
                      toQ(record["id"].get<std::string>()), toQ(record["bookUuid"].get<std::string>()),
                      record.value("revision", qint64(0)), dumpJsonQ(record));
        }));
    }

    qint64 movementCursor()
    {
        return await(db->run([](Connection &c) { return BookSyncStore::cursor(c, QStringLiteral("movementCursor")); }));
    }
};

// With type "loaned" and a null returnedAt this is an open loan. It lacks the day texts, notes and
// amount that local records carry, so it also shows that shorter server records are accepted.
Json serverEvent(const QString &id, const QString &bookUuid, qint64 revision, const char *destination = "Ana")
{
    Json e = Json::object();
    e["id"] = toStd(id);
    e["bookUuid"] = toStd(bookUuid);
    e["type"] = "loaned";
    e["destination"] = destination;
    e["eventAt"] = qint64(1'700'000'000'000);
    e["returnedAt"] = nullptr;
    e["revision"] = revision;
    return e;
}

// Leaves out nextCursor, which a page may lack. Tests that care about the cursor add it
// themselves.
Json pageOf(std::initializer_list<Json> movements)
{
    Json page = Json::object();
    page["movements"] = Json::array();
    for (const Json &m : movements)
        page["movements"].push_back(m);
    return page;
}

} // namespace

TEST_F(MovementServiceTest, RecordMovementWritesEventCommandAndRowTogether)
{
    const QString uuid = addCopy();
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Designated initialisers must follow the declaration order of the struct, so a field that
    // moves in MovementDetails breaks the calls in this file at compile time.
    const MovementDetails details{.amount = Money::parse(QStringLiteral("12.50")),
                                  .destination = QStringLiteral("Ana"),
                                  .dueAt = local(2024, 3, 20, 12),
                                  .eventAt = local(2024, 3, 5, 15),
                                  .notes = QStringLiteral("Careful with the cover")};
    const QString id = runTask(service.recordMovement(uuid, OwnershipState::loaned, details));
    EXPECT_TRUE(isUuidV4(id));

    const QList<BookMovement> events = history(uuid);
    ASSERT_EQ(events.size(), 1);
    const Json &event = events.front().record();
    // The record has its twelve keys even where a value is null. Times are stored twice, as
    // milliseconds in eventAt and dueAt and as local calendar days in eventDate and dueDate.
    EXPECT_EQ(commandKeys(event), (QStringList{"id", "bookUuid", "type", "destination", "eventAt", "eventDate", "dueAt",
                                          "dueDate", "notes", "amount", "returnedAt", "revision"}));
    EXPECT_EQ(event["id"], toStd(id));
    EXPECT_EQ(event["bookUuid"], toStd(uuid));
    EXPECT_EQ(event["type"], "loaned");
    EXPECT_EQ(event["eventAt"], local(2024, 3, 5, 15).toMSecsSinceEpoch());
    EXPECT_EQ(event["eventDate"], "2024-03-05");
    EXPECT_EQ(event["dueDate"], "2024-03-20");
    EXPECT_EQ(event["amount"], Json::parse(R"({"amount":"12.50","currency":"USD"})"));
    EXPECT_TRUE(event["returnedAt"].is_null());
    // Revision 0 marks an event the server has not numbered yet, so a server copy with revision 1
    // or more replaces it in applyPage.
    EXPECT_EQ(event["revision"], 0);
    EXPECT_TRUE(events.front().isOpenLoan());

    const std::vector<OutboxRow> rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "movement");
    // The command repeats the user's fields and carries the complete event under "_event", while
    // the patch lists only the book field that changed. The command has the day texts but not the
    // millisecond times, which are found only in "_event".
    EXPECT_EQ(commandKeys(rows[0].command), (QStringList{"action", "movementType", "eventId", "destination", "eventDate",
                                                    "dueDate", "notes", "amount", "_event"}));
    EXPECT_EQ(rows[0].command["action"], "movement");
    EXPECT_EQ(rows[0].command["movementType"], "loaned");
    EXPECT_EQ(rows[0].command["eventId"], toStd(id));
    EXPECT_EQ(rows[0].command["notes"], "Careful with the cover");
    EXPECT_EQ(rows[0].command["_event"], event);
    EXPECT_EQ(rows[0].patch, Json::parse(R"({"ownershipState":"loaned"})"));

    const Book row = book(uuid);
    EXPECT_EQ(row.ownershipState, OwnershipState::loaned);
    EXPECT_TRUE(row.dirty);
    EXPECT_GE(row.updatedAt, before);
}

TEST_F(MovementServiceTest, DisposalsTakeTheirStateAndNullsAreWrittenOut)
{
    for (OwnershipState state : {OwnershipState::sold, OwnershipState::gifted, OwnershipState::donated,
                                 OwnershipState::lost}) {
        SCOPED_TRACE(enumName(state).toStdString());
        const QString uuid = addCopy();
        runTask(service.recordMovement(uuid, state, {.eventAt = local(2024, 1, 2, 9)}));
        EXPECT_EQ(book(uuid).ownershipState, state);
        const QList<BookMovement> events = history(uuid);
        const Json &event = events.front().record();
        EXPECT_EQ(event["type"], toStd(enumName(state)));
        // Both halves of the check are needed: indexing a const Json with a missing key is not
        // allowed, and a missing key must not pass for a null. The null returnedAt does not make a
        // disposal an open loan, because the type has to be "loaned" as well.
        for (const char *key : {"destination", "dueAt", "dueDate", "notes", "amount", "returnedAt"})
            EXPECT_TRUE(event.contains(key) && event[key].is_null()) << key;
        EXPECT_FALSE(events.front().isOpenLoan());
    }
}

TEST_F(MovementServiceTest, UpdatedAtGrowsPastAStoredTimeInTheFuture)
{
    // One day ahead of the clock, as after a write from a device whose clock runs fast. Taking the
    // current time would move updatedAt backwards, so the row gets the stored time plus one.
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 86'400'000;
    const QString uuid = addCopy(OwnershipState::active, BookList::library, false, future);
    lend(uuid);
    EXPECT_EQ(book(uuid).updatedAt, future + 1);
}

TEST_F(MovementServiceTest, TextLimitsCountUtf8Bytes)
{
    struct Case {
        const char *name;
        std::optional<QString> destination;
        std::optional<QString> notes;
        QString failure; // empty: accepted
    };
    const QString destinationError = QStringLiteral("Destination must be 255 UTF-8 bytes or fewer.");
    const QString notesError = QStringLiteral("Notes must be 8000 UTF-8 bytes or fewer.");
    // The limits are 255 and 8000 bytes. With two bytes for each é, 127 of them and one ASCII
    // letter make 255 and pass, while 128 make 256 and fail although that is far fewer than 255
    // characters. When both texts are too long, the destination is reported.
    const Case cases[] = {
        {"255 ASCII bytes", QString(255, u'a'), {}, {}},
        {"127 two-byte characters and one ASCII (255 bytes)", QString(127, u'é') + u'a', {}, {}},
        {"128 two-byte characters (256 bytes)", QString(128, u'é'), {}, destinationError},
        {"256 ASCII bytes", QString(256, u'a'), {}, destinationError},
        {"notes of 8000 bytes", {}, QString(4000, u'é'), {}},
        {"notes of 8001 bytes", {}, QString(4000, u'é') + u'a', notesError},
        {"both too long: destination reported", QString(256, u'a'), QString(8001, u'a'), destinationError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own copy, since an accepted lend leaves the copy loaned and the next
        // case would then fail on its state and not on its text.
        const QString uuid = addCopy();
        const MovementDetails details{
            .destination = c.destination, .eventAt = local(2024, 3, 5, 15), .notes = c.notes};
        if (c.failure.isEmpty()) {
            EXPECT_NO_THROW(lend(uuid, details));
        } else {
            EXPECT_EQ(failureOf<FormatError>([&] { lend(uuid, details); }), c.failure);
            // A refused text must leave no trace in any of the three places a movement writes to:
            // book row, history and outbox.
            EXPECT_EQ(book(uuid).ownershipState, OwnershipState::active);
            EXPECT_TRUE(history(uuid).isEmpty());
            EXPECT_TRUE(outbox(uuid).empty());
        }
    }
}

TEST_F(MovementServiceTest, DueTimeMayFallEarlierOnTheEventDayButNotBefore)
{
    const QString error = QStringLiteral("Due date must not be before the movement.");
    const QString sameDay = addCopy();
    // Due at 09:00 for an event at 15:00 of the same day is accepted, because the comparison uses
    // local days and not times. Midnight of the event day passes for the same reason, and that is
    // the moment a plain date picker would give. One minute earlier, 23:59 on 4 March, belongs to
    // the day before and is refused.
    EXPECT_NO_THROW(lend(sameDay, {.dueAt = local(2024, 3, 5, 9), .eventAt = local(2024, 3, 5, 15)}));
    EXPECT_EQ(history(sameDay).front().record()["dueDate"], "2024-03-05");

    const QString midnight = addCopy();
    EXPECT_NO_THROW(lend(midnight, {.dueAt = local(2024, 3, 5, 0), .eventAt = local(2024, 3, 5, 15)}));

    const QString dayBefore = addCopy();
    EXPECT_EQ(failureOf<FormatError>(
                  [&] { lend(dayBefore, {.dueAt = local(2024, 3, 4, 23, 59), .eventAt = local(2024, 3, 5, 15)}); }),
              error);
    EXPECT_TRUE(history(dayBefore).isEmpty());
}

TEST_F(MovementServiceTest, OnlyAnActiveLibraryCopyCanBeMoved)
{
    const QString error = QStringLiteral("Only an active owned copy can be moved.");
    const QString wishlist = addCopy(OwnershipState::active, BookList::wishlist);
    const QString removed = addCopy(OwnershipState::active, BookList::library, true);
    const QString onLoan = addCopy(OwnershipState::loaned);
    const QString sold = addCopy(OwnershipState::sold);
    // The list covers a wrong list, a deleted row, a copy on loan, a sold copy and a uuid without
    // a row. They share one message, so a caller cannot tell an unknown copy from one in the wrong
    // state.
    for (const QString &uuid : {wishlist, removed, onLoan, sold, uuidV4()}) {
        // The state check comes before the text checks.
        EXPECT_EQ(failureOf<StateError>([&] {
                      // The 300-byte destination would raise a FormatError by itself. Getting the
                      // StateError proves the order of the checks.
                      lend(uuid, {.destination = QString(300, u'a'), .eventAt = local(2024, 3, 5, 15)});
                  }),
                  error);
    }
    // The target state is checked before the copy: this one is on the wishlist and would otherwise
    // give the StateError from above. Becoming active again goes through returnBook or reacquire.
    EXPECT_EQ(failureOf<ArgumentError>([&] {
                  runTask(service.recordMovement(wishlist, OwnershipState::active, {.eventAt = local(2024, 3, 5, 1)}));
              }),
              QStringLiteral("Use return or reacquire."));
    EXPECT_EQ(count("book_movements"), 0);
    EXPECT_EQ(count("sync_outbox"), 0);
}

TEST_F(MovementServiceTest, ReturnBookClosesTheSingleOpenLoan)
{
    const QString uuid = addCopy();
    const QString loan = lend(uuid);
    const qint64 lent = book(uuid).updatedAt;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // A return adds no second event. It fills in returnedAt on the loan's own record, which is why
    // the front of the history is still the loan.
    runTask(service.returnBook(uuid, loan));

    const BookMovement event = history(uuid).front();
    ASSERT_TRUE(event.returnedAt().has_value());
    EXPECT_GE(event.returnedAt()->toMSecsSinceEpoch(), before);
    EXPECT_FALSE(event.isOpenLoan());
    const Book row = book(uuid);
    EXPECT_EQ(row.ownershipState, OwnershipState::active);
    EXPECT_TRUE(row.dirty);

    const std::vector<OutboxRow> rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 2u);
    // The command names the loan by its id and keeps the exact return time in "_returnedAt". It is
    // the second outbox row; the lend's command stays in front of it, and the server needs them in
    // that order.
    EXPECT_EQ(commandKeys(rows[1].command), (QStringList{"action", "loanEventId", "_returnedAt"}));
    EXPECT_EQ(rows[1].command["action"], "return");
    EXPECT_EQ(rows[1].command["loanEventId"], toStd(loan));
    EXPECT_EQ(rows[1].command["_returnedAt"], event.returnedAt()->toMSecsSinceEpoch());
    EXPECT_EQ(rows[1].patch, Json::parse(R"({"ownershipState":"active"})"));
    // The lend may have written the row in the same millisecond: then the
    // return's time is not above it, and the row moves on by one.
    EXPECT_EQ(row.updatedAt, std::max(event.returnedAt()->toMSecsSinceEpoch(), lent + 1));

    // Returned already: no open loan left.
    EXPECT_EQ(failureOf<StateError>([&] { runTask(service.returnBook(uuid, loan)); }),
              QStringLiteral("This is not the current open loan."));
}

// A row written ahead of the clock (another device's time) still moves on
// with every return, and the return's own time stays the clock's.
TEST_F(MovementServiceTest, AReturnMovesARowAheadOfTheClockOnByOne)
{
    const QString uuid = addCopy();
    const QString loan = lend(uuid);
    // An hour ahead, which is ample room for the test to run. The last two checks can then tell a
    // time taken from the clock from one taken from the row.
    const qint64 ahead = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
    await(db->run([uuid, ahead](Connection &c) { c.execute("UPDATE books SET updated_at = ? WHERE uuid = ?", ahead, uuid); }));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    runTask(service.returnBook(uuid, loan));
    EXPECT_EQ(book(uuid).updatedAt, ahead + 1);
    const BookMovement event = history(uuid).front();
    ASSERT_TRUE(event.returnedAt().has_value());
    EXPECT_GE(event.returnedAt()->toMSecsSinceEpoch(), before);
    EXPECT_LT(event.returnedAt()->toMSecsSinceEpoch(), ahead);
}

TEST_F(MovementServiceTest, ReturnBookRefusesAnythingButTheOneOpenLoan)
{
    const QString error = QStringLiteral("This is not the current open loan.");
    const QString uuid = addCopy();
    lend(uuid);
    // The copy does have an open loan here, but under another id. The id passed must match it, so
    // a stale screen cannot close a newer loan.
    EXPECT_EQ(failureOf<StateError>([&] { runTask(service.returnBook(uuid, uuidV4())); }), error);

    // A copy that somehow has two open loans: neither can be returned.
    const QString twice = addCopy(OwnershipState::loaned);
    const QString first = uuidV4();
    const QString second = uuidV4();
    Json a = serverEvent(first, twice, 1);
    Json b = serverEvent(second, twice, 2);
    storeEvent(a);
    storeEvent(b);
    // Neither id is accepted even though each names an open loan of this copy: the service wants
    // exactly one open loan, and with two it cannot know which is current.
    for (const QString &id : {first, second})
        EXPECT_EQ(failureOf<StateError>([&] { runTask(service.returnBook(twice, id)); }), error);

    // An open loan on a copy whose row says active.
    const QString active = addCopy();
    const QString stray = uuidV4();
    storeEvent(serverEvent(stray, active, 1));
    // The event alone is not enough, as the row must say loaned too. The next call uses the same
    // event with a uuid that has no row, and it is refused in the same way.
    EXPECT_EQ(failureOf<StateError>([&] { runTask(service.returnBook(active, stray)); }), error);
    EXPECT_EQ(failureOf<StateError>([&] { runTask(service.returnBook(uuidV4(), stray)); }), error);

    // Checks that the refusals on the copy with two loans queued nothing and closed neither of
    // them.
    EXPECT_EQ(outbox(twice).size(), 0);
    EXPECT_EQ(book(twice).ownershipState, OwnershipState::loaned);
    EXPECT_TRUE(history(twice)[0].isOpenLoan() && history(twice)[1].isOpenLoan());
}

TEST_F(MovementServiceTest, ReacquireBringsADisposedCopyBack)
{
    // The copy is on the wishlist on purpose. Reacquire does not require the library list, whereas
    // recordMovement does.
    const QString uuid = addCopy(OwnershipState::donated, BookList::wishlist);
    const QString id = runTask(service.reacquire(uuid));
    const BookMovement event = history(uuid).front();
    EXPECT_EQ(event.id(), id);
    EXPECT_EQ(event.type(), "reacquired");
    EXPECT_EQ(commandKeys(event.record()).size(), 12);
    EXPECT_EQ(event.record()["eventDate"], toStd(QDateTime::currentDateTime().date().toString(Qt::ISODate)));
    EXPECT_EQ(book(uuid).ownershipState, OwnershipState::active);

    const std::vector<OutboxRow> rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 1u);
    // The command is shorter than the one for a lend, with no destination, notes, amount or type
    // of its own. The event under "_event" still has the full set of twelve keys.
    EXPECT_EQ(commandKeys(rows[0].command), (QStringList{"action", "eventId", "eventDate", "_event"}));
    EXPECT_EQ(rows[0].command["_event"], event.record());
    EXPECT_EQ(rows[0].patch, Json::parse(R"({"ownershipState":"active"})"));

    // Refused are an active copy, one on loan, a lost but deleted one and an unknown uuid. A
    // loaned copy comes back through returnBook, and a deleted row stays out although its state
    // would qualify.
    for (const QString &other : {addCopy(), addCopy(OwnershipState::loaned),
                                 addCopy(OwnershipState::lost, BookList::library, true), uuidV4()})
        EXPECT_EQ(failureOf<StateError>([&] { runTask(service.reacquire(other)); }),
                  QStringLiteral("Only a disposed copy can be reacquired."));
}

TEST_F(MovementServiceTest, ForBookListsNewestFirst)
{
    const QString uuid = addCopy();
    const QString other = addCopy();
    // The events are stored as old, newest, middle and with equal revisions. Neither insertion
    // order nor revision could give the expected list, only eventAt from 3000 down to 1000.
    const QString old = uuidV4(), newest = uuidV4(), middle = uuidV4();
    Json e = serverEvent(old, uuid, 1);
    e["eventAt"] = 1000;
    storeEvent(e);
    e = serverEvent(newest, uuid, 1);
    e["eventAt"] = 3000;
    storeEvent(e);
    e = serverEvent(middle, uuid, 1);
    e["eventAt"] = 2000;
    storeEvent(e);
    storeEvent(serverEvent(uuidV4(), other, 1));

    QStringList ids;
    for (const BookMovement &m : history(uuid))
        ids << m.id();
    EXPECT_EQ(ids, (QStringList{newest, middle, old}));
}

TEST_F(MovementServiceTest, ApplyPageHonoursRevisionsAndTheCursor)
{
    const QString uuid = addCopy();
    const QString id = uuidV4();
    const Json atTwo = serverEvent(id, uuid, 2, "Ana");
    Json page = pageOf({atTwo});
    page["nextCursor"] = 10;
    // The event is new here, so it is stored as sent, and the cursor goes from 0 to 10.
    runTask(service.applyPage(page));
    EXPECT_EQ(history(uuid).front().record(), atTwo);
    EXPECT_EQ(movementCursor(), 10);

    // The same revision is stored again; a lower cursor is left alone.
    const Json againAtTwo = serverEvent(id, uuid, 2, "Ben");
    page = pageOf({againAtTwo});
    page["nextCursor"] = 7;
    runTask(service.applyPage(page));
    // An equal revision replaces the stored record, so applying a page again after an interruption
    // does no harm. The cursor is handled apart from that: 7 is below 10, so 10 stays.
    EXPECT_EQ(history(uuid).front().destination(), "Ben");
    EXPECT_EQ(movementCursor(), 10);

    // A lower revision is skipped, the cursor moves on.
    page = pageOf({serverEvent(id, uuid, 1, "Cy")});
    page["nextCursor"] = 12;
    runTask(service.applyPage(page));
    // Revision 1 is below the stored 2, so "Cy" is skipped without an error. The cursor still
    // moves to 12, otherwise the same outdated event would be fetched again.
    EXPECT_EQ(history(uuid).front().destination(), "Ben");
    EXPECT_EQ(movementCursor(), 12);
    // The shadow follows the same revision rule as the history: it holds the record with "Ben",
    // not the skipped one.
    EXPECT_EQ(await(db->run([id](Connection &c) {
                  return *c.queryText("SELECT record FROM movement_shadows WHERE event_id = ?", id);
              })),
              dumpJsonQ(againAtTwo));

    // No movements at all: only the cursor.
    runTask(service.applyPage(Json::parse(R"({"movements":null,"nextCursor":12})")));
    // A cursor sent as text is ignored and not converted, so the stored value stays 12. A missing
    // or null movement list is a valid empty page.
    runTask(service.applyPage(Json::parse(R"({"nextCursor":"13"})")));
    EXPECT_EQ(movementCursor(), 12);
    // The page contained loans for this copy, yet the row is still active and clean. applyPage
    // changes the history only and leaves the ownership state alone.
    EXPECT_EQ(book(uuid).ownershipState, OwnershipState::active);
    EXPECT_FALSE(book(uuid).dirty);
}

TEST_F(MovementServiceTest, ApplyPageRefusesAMalformedEntryAndKeepsNothingOfThePage)
{
    // Each bad entry breaks one requirement: an integer revision, a text id, a text bookUuid, or
    // being an object at all. A revision of 1.5 is refused and not rounded.
    const QString uuid = addCopy();
    const Json good = serverEvent(uuidV4(), uuid, 1);
    std::vector<Json> bad;
    Json e = serverEvent(uuidV4(), uuid, 1);
    e.erase("revision");
    bad.push_back(e);
    e = serverEvent(uuidV4(), uuid, 1);
    e["revision"] = 1.5;
    bad.push_back(e);
    e = serverEvent(uuidV4(), uuid, 1);
    e["id"] = 7;
    bad.push_back(e);
    e = serverEvent(uuidV4(), uuid, 1);
    e["bookUuid"] = nullptr;
    bad.push_back(e);
    bad.push_back(Json("not an object"));

    for (const Json &entry : bad) {
        SCOPED_TRACE(entry.dump());
        // The good entry comes first, so it has been reached by the time the bad one fails. The
        // empty tables and the cursor at 0 below show that the whole page is one transaction.
        Json page = pageOf({good, entry});
        page["nextCursor"] = 50;
        EXPECT_EQ(failureOf<FormatError>([&] { runTask(service.applyPage(page)); }),
                  QStringLiteral("Invalid movement response."));
    }
    // An object in place of the list is an error, unlike null or a missing key, which count as no
    // movements.
    EXPECT_EQ(failureOf<FormatError>([&] { runTask(service.applyPage(Json::parse(R"({"movements":{}})"))); }),
              QStringLiteral("Invalid movement response."));
    EXPECT_EQ(count("book_movements"), 0);
    EXPECT_EQ(count("movement_shadows"), 0);
    EXPECT_EQ(movementCursor(), 0);
}

TEST_F(MovementServiceTest, ALocalReturnSurvivesAServerPageWithTheLoanStillOpen)
{
    const QString uuid = addCopy();
    const QString loan = lend(uuid);
    runTask(service.returnBook(uuid, loan));
    const qint64 returnedAt = history(uuid).front().returnedAt()->toMSecsSinceEpoch();

    // Builds the server's view from the local record: the same event, still open and now numbered
    // 3. As 3 is above the local 0 the page is accepted, and only a merge can keep the return
    // time.
    Json server = history(uuid).front().record();
    server["returnedAt"] = nullptr;
    server["revision"] = 3;
    runTask(service.applyPage(pageOf({server})));

    const BookMovement stored = history(uuid).front();
    EXPECT_EQ(stored.record()["revision"], 3);
    ASSERT_TRUE(stored.returnedAt().has_value());
    EXPECT_EQ(stored.returnedAt()->toMSecsSinceEpoch(), returnedAt);
    EXPECT_FALSE(stored.isOpenLoan());
    // The server's copy is kept as it was sent.
    const Json shadow = *tryParseJson(await(db->run([loan](Connection &c) {
        return *c.queryText("SELECT record FROM movement_shadows WHERE event_id = ?", loan);
    })));
    EXPECT_TRUE(shadow["returnedAt"].is_null());
    // The revision column has to follow the record, which was checked above. If the two drifted
    // apart, the next page would be compared with an outdated number.
    EXPECT_EQ(await(db->run([loan](Connection &c) {
                  return *c.queryInt64("SELECT revision FROM book_movements WHERE event_id = ?", loan);
              })),
              3);
}

TEST_F(MovementServiceTest, EveryEventWriteAnnouncesBooksAndAFailureAnnouncesNothing)
{
    const QString uuid = addCopy();
    // Lets the announcement from addCopy go out before the spy listens. Otherwise it could be
    // counted as one from applyPage.
    test::settle(*db);
    QSignalSpy spy(db.get(), &AppDatabase::tablesChanged);
    runTask(service.applyPage(pageOf({serverEvent(uuidV4(), uuid, 1)})));
    test::settle(*db);
    ASSERT_EQ(spy.count(), 1);
    // The page changes movement tables and not the book row, but the signal names "books" as well,
    // so views that watch only books refresh when a history changes.
    EXPECT_TRUE(spy.at(0).at(0).value<QSet<QString>>().contains("books"));

    spy.clear();
    // The first event is valid and would be written before the second entry fails. The spy must
    // see nothing, because a signal for work that was rolled back would make views reload for no
    // reason.
    EXPECT_THROW(runTask(service.applyPage(pageOf({serverEvent(uuidV4(), uuid, 1), Json(1)}))), FormatError);
    EXPECT_THROW(lend(uuid, {.destination = QString(256, u'a'), .eventAt = local(2024, 1, 1, 1)}), FormatError);
    test::settle(*db);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(MovementServiceTest, SyncFormsJoinTheCallersTransaction)
{
    const QString uuid = addCopy();
    // A failure after the movement inside the same transaction takes it back.
    EXPECT_THROW(await(db->transaction([uuid](Connection &c) {
                     // This static form takes the caller's connection and does its writes in the
                     // transaction already open there. If it committed by itself, the later
                     // exception could not take back the event, the command and the row state.
                     MovementService::recordMovement(c, uuid, OwnershipState::lost, {.eventAt = local(2024, 5, 1, 8)});
                     throw StateError(QStringLiteral("later step failed"));
                 })),
                 StateError);
    EXPECT_EQ(book(uuid).ownershipState, OwnershipState::active);
    EXPECT_EQ(count("book_movements"), 0);
    EXPECT_EQ(count("sync_outbox"), 0);
}

// A due date is a day: a loan is due all of that local day, whatever moment
// stands for it (the editor stores its local midnight), and overdue from the
// next local midnight. The text dueDate, where a record has one, names the
// day, as it does for the reminders.
TEST(BookMovementTest, OverdueFromTheStartOfTheNextLocalDay)
{
    const QDate today(2030, 1, 10);
    const auto at = [](QDate day, int hour, int minute = 0) {
        return QDateTime(day, QTime(hour, minute), Qt::LocalTime);
    };
    const QDateTime noon = at(today, 12);
    const QDateTime oneAm = at(today, 1);
    const QDateTime lastMinute = at(today, 23, 59);
    const struct {
        const char *name;
        QDateTime now;
        QDateTime due;
        Json dueDate; // null: the record has none
        // Most cases without a dueDate check that the day counts and not the hours. Two hours
        // before noon is the same day and not overdue, while two hours before 01:00 is 23:00
        // yesterday and overdue.
        bool overdue;
    } cases[] = {
        {"due at local midnight today, at noon", noon, today.startOfDay(), nullptr, false},
        {"due two hours ago, the same day", noon, noon.addSecs(-7200), nullptr, false},
        {"due in two hours", noon, noon.addSecs(7200), nullptr, false},
        {"due at local midnight today, in its last minute", lastMinute, today.startOfDay(), nullptr, false},
        {"due in two hours, tomorrow", at(today, 23), at(today, 23).addSecs(7200), nullptr, false},
        {"due yesterday at midnight, at midnight today", today.startOfDay(), today.addDays(-1).startOfDay(),
         nullptr, true},
        {"due two hours ago, yesterday", oneAm, oneAm.addSecs(-7200), nullptr, true},
        {"due yesterday's last minute", noon, at(today.addDays(-1), 23, 59), nullptr, true},
        {"dueDate today over a dueAt of yesterday", noon, today.addDays(-1).startOfDay(), "2030-01-10", false},
        {"dueDate yesterday over a dueAt of today", noon, today.startOfDay(), "2030-01-09", true},
        {"dueDate that is no calendar day", noon, today.addDays(-5).startOfDay(), "2030-01-32", false},
        {"dueDate of another shape", noon, today.addDays(-5).startOfDay(), "2030-1-9", false},
        {"dueDate that is no text", noon, today.addDays(-5).startOfDay(), 20300105, true},
    };
    for (const auto &c : cases) {
        Json record = Json::parse(R"({"id":"e1","type":"loaned","eventAt":1000,"returnedAt":null})");
        record["dueAt"] = c.due.toMSecsSinceEpoch();
        // A null in the table means the key is left out entirely, so the due day has to come from
        // dueAt. Where dueDate is a text it wins over dueAt in both directions. A text that is no
        // valid date, such as "2030-01-32" or "2030-1-9", gives not overdue without falling back
        // to dueAt, whereas a number is passed over and dueAt decides.
        if (!c.dueDate.is_null())
            record["dueDate"] = c.dueDate;
        EXPECT_EQ(BookMovement(record).overdue(c.now), c.overdue) << c.name;
        // The same answer wherever the clock's time zone is given.
        EXPECT_EQ(BookMovement(record).overdue(c.now.toUTC()), c.overdue) << c.name << " (UTC clock)";
    }

    Json noDue = Json::parse(R"({"id":"e1","type":"loaned","eventAt":1000,"dueAt":null,"dueDate":"2000-01-01"})");
    // dueAt decides whether there is a due day at all. With it null, the old dueDate text is not
    // used, and the open loan is never overdue.
    EXPECT_FALSE(BookMovement(noDue).dueDay().has_value());
    EXPECT_FALSE(BookMovement(noDue).overdue(noon));
}

TEST(BookMovementTest, ViewReadsTheRecord)
{
    // Two days on either side keep the answer the same at whatever hour the test runs. With only a
    // few hours the due day could still be today, and the loan would not be overdue.
    const qint64 past = QDateTime::currentMSecsSinceEpoch() - 2 * 86'400'000;
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 2 * 86'400'000;
    Json r = Json::parse(R"({"id":"e1","type":"loaned","destination":null,"eventAt":1000,
                             "amount":{"amount":"3.20","currency":"USD"}})");
    r["dueAt"] = past;
    BookMovement overdue(r);
    EXPECT_EQ(overdue.id(), "e1");
    EXPECT_EQ(overdue.eventAt().toMSecsSinceEpoch(), 1000);
    EXPECT_EQ(overdue.eventAt().timeSpec(), Qt::LocalTime);
    EXPECT_FALSE(overdue.destination().has_value());
    EXPECT_FALSE(overdue.notes().has_value());
    ASSERT_TRUE(overdue.amount().has_value());
    EXPECT_EQ(overdue.amount()->cents(), 320);
    // The record has no returnedAt key yet, and a missing key counts as not returned, just like a
    // null.
    EXPECT_TRUE(overdue.isOpenLoan());
    EXPECT_TRUE(overdue.overdue());

    r["dueAt"] = future;
    EXPECT_FALSE(BookMovement(r).overdue());
    r["dueAt"] = nullptr;
    EXPECT_FALSE(BookMovement(r).overdue());
    // The due date is in the past again, so the next changes are tested one by one: a return time
    // ends the loan, and with that removed, the type "sold" alone is enough to rule out overdue.
    r["dueAt"] = past;
    r["returnedAt"] = past;
    EXPECT_FALSE(BookMovement(r).isOpenLoan());
    EXPECT_FALSE(BookMovement(r).overdue());
    r["returnedAt"] = nullptr;
    r["type"] = "sold";
    EXPECT_FALSE(BookMovement(r).overdue());

    // A server record with few keys: the open-loan and overdue tests never throw.
    const BookMovement sparse(Json::parse(R"({"id":"e2","bookUuid":"b","revision":4})"));
    EXPECT_FALSE(sparse.overdue());
    EXPECT_FALSE(sparse.isOpenLoan());
    EXPECT_FALSE(sparse.amount().has_value());
    EXPECT_FALSE(sparse.dueAt().has_value());
    // eventAt has no empty answer to give, unlike dueAt or amount, so a missing or text value
    // throws. Code that shows sparse records must be ready for this.
    EXPECT_THROW(sparse.eventAt(), TypeError);
    EXPECT_THROW(BookMovement(Json::parse(R"({"eventAt":"1000"})")).eventAt(), TypeError);
    // An amount that is present but malformed throws, while a missing one is just empty. The text
    // needs two decimals, so "3.2" fails where "3.20" reads as 320 cents, and a currency of EUR is
    // refused even with a well-formed number.
    EXPECT_THROW(BookMovement(Json::parse(R"({"amount":{"amount":"3.2","currency":"USD"}})")).amount(),
                 FormatError);
    EXPECT_THROW(BookMovement(Json::parse(R"({"amount":{"amount":"3.20","currency":"EUR"}})")).amount(),
                 FormatError);
}
