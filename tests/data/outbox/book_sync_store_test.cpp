// The outbox side of BookSyncStore: enqueue, local state, freezeNext, wire,
// details, extension records and cursors.

#include "book_sync_store_fixture.h"

#include "data/models/money.h"

#include <functional>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// Checks how local edits become queued outbox rows and what is then handed over for sending. The
// tests create books, queue patches or commands through the store, and read the tables back, often
// as JSON text so that key order counts too. A row starts open, becomes frozen once freeze hands
// it over or blocked once it is refused, and leaves the queue when it is acknowledged. Server
// changes are applied before an edit wherever the test cares about the base which that edit
// records. Failed enqueues are checked by snapshot, because they must leave nothing behind.
class BookSyncStoreTest : public SyncStoreFixture {};

TEST_F(BookSyncStoreTest, EditsBeforeASendMergeIntoOneRow)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    // The server copy has to be in place before the first edit, since the row takes its base
    // revision (4) and base record from it when it is created.
    apply({{"changes", {change(uuid, 4, {{"title", "Dune"}, {"notes", "server"}})}}});

    enqueue(uuid, {{"status", 1}, {"notes", "first"}});
    const auto first = outbox(uuid);
    ASSERT_EQ(first.size(), 1u);
    // One key overlaps and one is new, so the merge has to show both replacement and appending.
    enqueue(uuid, {{"rating", 4.5}, {"notes", "second"}});

    const auto rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 1u);
    // Stored keys keep their places, new values win, new keys are appended.
    EXPECT_EQ(dumpJson(rows[0].patch), R"({"status":1,"notes":"second","rating":4.5})");
    // The merge updates the row in place: its identity and its base stay those of the first edit,
    // however many edits follow.
    EXPECT_EQ(rows[0].mutationId, first[0].mutationId);
    EXPECT_EQ(rows[0].baseRevision, 4);
    // The base holds the server's value and not the locally edited one, so the two sides can still
    // be told apart.
    EXPECT_EQ(rows[0].baseRecord["notes"], "server");
    EXPECT_EQ(rows[0].kind, QStringLiteral("book"));
    EXPECT_TRUE(rows[0].command.is_null());
    EXPECT_FALSE(rows[0].frozen);
}

TEST_F(BookSyncStoreTest, EditAfterFreezeStartsASecondRowOnTheCurrentServerCopy)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    apply({{"changes", {change(uuid, 2, {{"title", "Dune"}})}}});
    enqueue(uuid, {{"status", 2}});
    // Freezing fixes the row's content. From here on the patch may already be on its way, so later
    // edits must not alter it.
    const QList<Json> sent = freeze();
    ASSERT_EQ(sent.size(), 1);

    // The server moves on while the first change is in flight.
    apply({{"changes", {change(uuid, 3, {{"publisher", "Chilton"}})}}});
    enqueue(uuid, {{"notes", "later"}});

    const auto rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].frozen);
    // The frozen row keeps base 2 although the server copy now stands at 3; the change was made
    // against revision 2 and still says so.
    EXPECT_EQ(rows[0].baseRevision, 2);
    EXPECT_EQ(dumpJson(rows[0].patch), R"({"status":2})");
    EXPECT_NE(rows[1].mutationId, rows[0].mutationId);
    EXPECT_FALSE(rows[1].frozen);
    // A new row takes its base at the time it is opened, so this one starts from revision 3 and
    // its record already has the publisher.
    EXPECT_EQ(rows[1].baseRevision, 3);
    EXPECT_EQ(rows[1].baseRecord["publisher"], "Chilton");
    EXPECT_EQ(dumpJson(rows[1].patch), R"({"notes":"later"})");
}

TEST_F(BookSyncStoreTest, CommandsAndBlockedRowsTakeNoMerges)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    // A command row carries two documents: the command itself and the patch of fields that the
    // command changes. Both are stored, and the row's kind becomes "movement".
    runTask(store.enqueueCommand(uuid, {{"type", "loan"}, {"eventId", "e1"}}, {{"ownershipState", "loaned"}}));
    enqueue(uuid, {{"notes", "after the loan"}});
    auto rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, QStringLiteral("movement"));
    EXPECT_EQ(dumpJson(rows[0].command), R"({"type":"loan","eventId":"e1"})");
    EXPECT_EQ(dumpJson(rows[0].patch), R"({"ownershipState":"loaned"})");
    EXPECT_EQ(rows[1].kind, QStringLiteral("book"));
    // A command never merges either, and leaves the local state alone.
    runTask(store.enqueueCommand(uuid, {{"type", "return"}}, {{"ownershipState", "active"}}));
    EXPECT_EQ(outbox(uuid).size(), 3u);

    // A copy whose only row is blocked: a new open row, and nothing to send.
    const QString other = addBook(QStringLiteral("Emma"));
    enqueue(other, {{"status", 1}});
    // The refusal turns the only queued row into a blocked one and leaves the server's record at
    // revision 5.
    refuse(other, 5, {{"title", "Emma"}, {"status", 0}});
    enqueue(other, {{"notes", "meanwhile"}});
    rows = outbox(other);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].blocked);
    EXPECT_FALSE(rows[1].blocked);
    EXPECT_EQ(dumpJson(rows[1].patch), R"({"notes":"meanwhile"})");
    // The first copy's loan is still waiting and may be handed over here, so the check looks for
    // this copy's uuid instead of expecting an empty list.
    for (const Json &m : freeze())
        EXPECT_NE(m["uuid"], other.toStdString());
}

TEST_F(BookSyncStoreTest, OnlyTheNewestRowOfACopyTakesMerges)
{
    // Behind a row that takes no merges, the open row that follows it takes
    // the next edit; an open row with a command behind it takes none.
    const struct {
        const char *name;
        // Leaves the given copy with exactly one row, of a sort that takes no merges. The loop
        // below relies on that count.
        std::function<void(const QString &)> makeHead;
    } heads[] = {
        {"in flight", [this](const QString &uuid) {
             enqueue(uuid, {{"status", 1}});
             // The count of 1 depends on this entry running before the command one: that copy's
             // waiting command would be handed over as well and make it 2.
             ASSERT_EQ(freeze().size(), 1);
         }},
        {"blocked", [this](const QString &uuid) {
             enqueue(uuid, {{"status", 1}});
             refuse(uuid, 3, {{"title", "Dune"}, {"status", 0}});
         }},
        {"command", [this](const QString &uuid) {
             runTask(store.enqueueCommand(uuid, {{"type", "loan"}}, {{"ownershipState", "loaned"}}));
         }},
    };
    for (const auto &head : heads) {
        SCOPED_TRACE(head.name);
        // Each case needs its own copy, because rows queued by an earlier case stay in the outbox.
        const QString uuid = addBook(QStringLiteral("Dune"));
        head.makeHead(uuid);
        const auto before = outbox(uuid);
        ASSERT_EQ(before.size(), 1u);

        enqueue(uuid, {{"notes", "first"}});
        // Taken between the two edits, so that the second edit can be shown to reuse this row's
        // mutation id and not replace the row.
        const auto opened = outbox(uuid);
        ASSERT_EQ(opened.size(), 2u);
        enqueue(uuid, {{"rating", 4.0}, {"notes", "second"}});

        const auto rows = outbox(uuid);
        ASSERT_EQ(rows.size(), 2u);
        // The head must come through both edits unchanged, in content and in identity.
        EXPECT_EQ(dumpJson(rows[0].patch), dumpJson(before[0].patch));
        EXPECT_EQ(rows[0].mutationId, before[0].mutationId);
        EXPECT_EQ(rows[1].mutationId, opened[1].mutationId);
        EXPECT_EQ(dumpJson(rows[1].patch), R"({"notes":"second","rating":4.0})");
    }

    const QString uuid = addBook(QStringLiteral("Emma"));
    enqueue(uuid, {{"notes", "open"}});
    // The command now sits behind the open row. Merging the next edit into that older row would
    // move the edit ahead of the command, so a third row is opened to keep the order.
    runTask(store.enqueueCommand(uuid, {{"type", "loan"}}, {{"ownershipState", "loaned"}}));
    enqueue(uuid, {{"notes", "after the command"}});
    const auto rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(dumpJson(rows[0].patch), R"({"notes":"open"})");
    EXPECT_EQ(rows[2].kind, QStringLiteral("book"));
    EXPECT_EQ(dumpJson(rows[2].patch), R"({"notes":"after the command"})");
}

TEST_F(BookSyncStoreTest, EstimatedValueIsQueuedAsMoney)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    // The patch is a named constant so that it can be compared again after the call. Enqueue turns
    // 12.5 into the amount "12.50" under manualValue and drops estimatedValue from the queued
    // form. The new key goes to the end, which is why status comes first in the expected text.
    const Json patch = {{"estimatedValue", 12.5}, {"status", 1}};
    enqueue(uuid, patch);
    EXPECT_EQ(dumpJson(outbox(uuid)[0].patch), R"({"status":1,"manualValue":{"amount":"12.50","currency":"USD"}})");
    EXPECT_EQ(dumpJson(patch), R"({"estimatedValue":12.5,"status":1})"); // the caller's patch is left alone
    // The protected set names what the outbox carries.
    EXPECT_EQ(localState(uuid)->protectedFields, QStringLiteral(R"(["status","manualValue"])"));

    // Clearing the value is converted too: the null lands under manualValue, replaces the earlier
    // amount and keeps the key's place.
    enqueue(uuid, {{"estimatedValue", nullptr}});
    EXPECT_EQ(dumpJson(outbox(uuid)[0].patch), R"({"status":1,"manualValue":null})");

    const QString before = snapshot();
    // One value lies a cent below zero, the other a cent above a million. Both are refused before
    // anything is stored, so the row queued earlier keeps its null.
    for (double bad : {-0.01, 1000000.01}) {
        expectFailure<FormatError>([&] { enqueue(uuid, {{"estimatedValue", bad}}); },
                                   QStringLiteral("Invalid saved amount."));
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(BookSyncStoreTest, EnqueueForAMissingCopy)
{
    const QString before = snapshot();
    // A patch with content needs a book row to belong to. The snapshot below shows that the
    // refusal wrote neither an outbox row nor local state.
    expectFailure<StateError>([&] { enqueue(QStringLiteral("no-such-copy"), {{"title", "X"}}); },
                              QStringLiteral("Book no longer exists."));
    enqueue(QStringLiteral("no-such-copy"), Json::object()); // an empty patch checks nothing
    EXPECT_EQ(snapshot(), before);

    // A removed copy still takes changes.
    const QString uuid = addBook(QStringLiteral("Gone"));
    Book b = book(uuid);
    b.deleted = true;
    saveBook(b);
    // The row is only marked as deleted and still exists, so the lookup succeeds and the deletion
    // itself can be queued.
    enqueue(uuid, {{"deleted", true}});
    EXPECT_EQ(outbox(uuid).size(), 1u);
}

TEST_F(BookSyncStoreTest, EnqueueKeepsTheLocalState)
{
    // The hyphenated ISBN-10 is kept as typed, next to its ISBN-13 form. For the latter the check
    // digit is dropped, 978 is put in front and a new digit is worked out: the weighted sum of
    // 978030640615 is 93, so the last digit is 7.
    const QString uuid = addBook(QStringLiteral("Dune"), {.isbn = QStringLiteral("0-306-40615-2")});
    enqueue(uuid, {{"title", "Dune"}, {"notes", "n"}});
    auto state = localState(uuid);
    ASSERT_TRUE(state);
    // The local revision counts enqueues: 1 after the first and 2 after the second, even when the
    // second protects nothing.
    EXPECT_EQ(state->revision, 1);
    EXPECT_EQ(state->canonicalIsbn, QStringLiteral("9780306406157"));
    EXPECT_EQ(state->originalIsbn, QStringLiteral("0-306-40615-2"));
    EXPECT_EQ(state->protectedFields, QStringLiteral(R"(["title","notes"])"));

    // The ISBN changes: the canonical form follows, the original stays.
    Book b = book(uuid);
    b.isbn = QStringLiteral("9781234567897");
    saveBook(b);
    // With protection off the patch is queued as usual, but isbn does not join the protected set,
    // which stays at title and notes.
    enqueue(uuid, {{"isbn", "9781234567897"}, {"title", "Dune"}}, /*protect=*/false);
    state = localState(uuid);
    EXPECT_EQ(state->revision, 2);
    EXPECT_EQ(state->canonicalIsbn, QStringLiteral("9781234567897"));
    EXPECT_EQ(state->originalIsbn, QStringLiteral("0-306-40615-2"));
    EXPECT_EQ(state->protectedFields, QStringLiteral(R"(["title","notes"])"));
    EXPECT_EQ(runTask(store.protectedFields(uuid)), (QStringList{"title", "notes"}));
}

TEST_F(BookSyncStoreTest, ProtectFieldsWritesOnlyWhenTheSetGrows)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    EXPECT_TRUE(runTask(store.protectedFields(uuid)).isEmpty());
    runTask(store.protectFields(uuid, {}));
    EXPECT_FALSE(localState(uuid)); // nothing grew, nothing written

    // The repeated "notes" is stored once, and names keep the order in which they first appear.
    runTask(store.protectFields(uuid, {"notes", "title", "notes"}));
    auto state = localState(uuid);
    ASSERT_TRUE(state);
    // Protecting fields creates the state row without counting as an edit, so the revision is 0
    // and no ISBN is recorded. Only enqueue fills those in.
    EXPECT_EQ(state->revision, 0);
    EXPECT_FALSE(state->canonicalIsbn);
    EXPECT_FALSE(state->originalIsbn);
    EXPECT_EQ(state->protectedFields, QStringLiteral(R"(["notes","title"])"));

    sql([](Connection &c) {
        // A TEMP trigger fires only for statements on the connection that created it, and goes
        // away with that connection. It records one row for each updated local state row.
        c.exec("CREATE TEMP TABLE writes(n INTEGER); "
               "CREATE TEMP TRIGGER count_writes AFTER UPDATE ON book_local_state "
               "BEGIN INSERT INTO writes VALUES(1); END");
    });
    // "title" is already in the set, so the counter must still be at 0 afterwards.
    runTask(store.protectFields(uuid, {"title"}));
    EXPECT_EQ(sql([](Connection &c) { return *c.queryInt64("SELECT COUNT(*) FROM temp.writes"); }), 0);
    runTask(store.protectFields(uuid, {"rating"}));
    EXPECT_EQ(runTask(store.protectedFields(uuid)), (QStringList{"notes", "title", "rating"}));
}

TEST_F(BookSyncStoreTest, BadStoredDocumentsFailTheCall)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    enqueue(uuid, {{"title", "Dune"}});
    // This is valid JSON with an element of the wrong type, which fails as a TypeError; text that
    // does not parse fails as a FormatError further down.
    sql([=](Connection &c) { c.execute("UPDATE book_local_state SET protected_fields = '[1]' WHERE uuid = ?", uuid); });
    EXPECT_THROW(runTask(store.protectedFields(uuid)), TypeError);
    sql([=](Connection &c) {
        // The protected set is made readable again first. Otherwise the enqueue could stop there
        // and never reach the broken patch.
        c.execute("UPDATE book_local_state SET protected_fields = '[]' WHERE uuid = ?", uuid);
        c.execute("UPDATE sync_outbox SET patch = '{broken' WHERE uuid = ?", uuid);
    });
    const QString before = snapshot();
    // The open row would take this edit, so its stored patch has to be parsed for the merge, and
    // that is where the call fails.
    EXPECT_THROW(enqueue(uuid, {{"notes", "x"}}), FormatError);
    EXPECT_EQ(snapshot(), before); // the local state written before the failure is gone too
}

TEST_F(BookSyncStoreTest, FreezeNextHandsOverEachCopysOldestRow)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    runTask(store.enqueueCommand(uuid, {{"type", "loan"}, {"_draftId", "d1"}}, {{"ownershipState", "loaned"}}));
    enqueue(uuid, {{"notes", "a"}});
    runTask(store.enqueueCommand(uuid, {{"type", "return"}}, {{"ownershipState", "active"}}));

    const QList<Json> first = freeze();
    // Three rows are queued but only the oldest goes out, so a copy has at most one change in
    // flight and the server sees its changes in order.
    ASSERT_EQ(first.size(), 1);
    const auto rows = outbox(uuid);
    // The base revision is 0 because no server copy was ever applied. The command goes out just as
    // it was stored, including _draftId.
    const Json expected = {{"uuid", uuid.toStdString()},
                           {"mutationId", rows[0].mutationId.toStdString()},
                           {"baseRevision", 0},
                           {"patch", {{"ownershipState", "loaned"}}},
                           {"command", {{"type", "loan"}, {"_draftId", "d1"}}}};
    EXPECT_EQ(dumpJson(first[0]), dumpJson(expected));
    EXPECT_TRUE(rows[0].frozen);
    EXPECT_FALSE(rows[1].frozen);
    // Unanswered: the same row again, same identity and base.
    EXPECT_EQ(dumpJson(freeze()[0]), dumpJson(expected));

    // A book row carries no command key.
    const QString other = addBook(QStringLiteral("Emma"));
    enqueue(other, {{"status", 2}});
    const QList<Json> both = freeze();
    ASSERT_EQ(both.size(), 2);
    // The first copy's frozen row was queued earlier and comes first again; this copy follows it.
    EXPECT_EQ(both[1]["uuid"], other.toStdString());
    EXPECT_FALSE(both[1].contains("command"));
}

TEST_F(BookSyncStoreTest, ManyChangedCopiesFreezeAHundredAtATime)
{
    std::vector<QString> uuids;
    sql([&uuids](Connection &c) {
        for (int i = 0; i < 150; ++i) {
            const qint64 id =
                BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("Book %1").arg(i), BookList::library, true));
            const QString uuid = BooksTable::getById(c, id)->uuid;
            // Uses the overload that takes a connection, so that the edit is queued in the same
            // callback that inserted the book.
            BookSyncStore::enqueue(c, uuid, {{"status", 1}});
            uuids.push_back(uuid);
        }
    });
    const QList<Json> first = freeze();
    // The limit counts copies, and each has one row here: 100 of the 150 go out, in the order in
    // which they were queued.
    ASSERT_EQ(first.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(first[i]["uuid"], uuids[std::size_t(i)].toStdString());
    EXPECT_EQ(freeze().size(), 100); // unanswered: the same hundred

    // An answer names both the copy and the mutation id, so it settles that one row, and it brings
    // the server's new revision and record.
    Json acks = Json::array();
    for (const Json &m : first)
        acks.push_back({{"uuid", m["uuid"]}, {"mutationId", m["mutationId"]}, {"revision", 1}, {"record", {{"title", "T"}}}});
    apply({{"acknowledged", acks}});
    const QList<Json> rest = freeze();
    // The hundred answered rows are gone, which leaves 150 - 100 = 50, starting with the copy at
    // index 100.
    ASSERT_EQ(rest.size(), 50);
    EXPECT_EQ(rest[0]["uuid"], uuids[100].toStdString());
}

TEST_F(BookSyncStoreTest, WireRecordOfARow)
{
    const QString uuid = addBook(QStringLiteral("Dune"),
                                 {.isbn = QStringLiteral("9780306406157"), .authors = QStringLiteral("A, B"),
                                  .localCoverPath = QStringLiteral("assets/x.jpg"), .status = ReadingStatus::read});
    Book b = book(uuid);
    b.ownershipState = OwnershipState::gifted;
    // 0.125 is exact in binary, so this is a true tie between 0.12 and 0.13 and shows that a half
    // cent is rounded up.
    b.estimatedValue = 0.125;
    const Json wire = BookSyncStore::wire(b);
    // Comparing text pins the key order as well as the values. The unrounded estimatedValue stays
    // beside the rounded manualValue, list and status go out as numbers, ownershipState goes out
    // by name, and the local cover path does not appear at all.
    EXPECT_EQ(dumpJson(wire),
              R"({"isbn":"9780306406157","title":"Dune","authors":"A, B","description":null,"publisher":null,)"
              R"("publishedDate":null,"pageCount":null,"categories":"","coverUrl":null,"list":0,"status":2,)"
              R"("rating":null,"notes":null,"series":null,"seriesIndex":null,"targetPrice":null,)"
              R"("estimatedValue":0.125,"ownershipState":"gifted","acquiredAt":null,"readingStartedAt":null,)"
              R"("readingFinishedAt":null,"deleted":false,"manualValue":{"amount":"0.13","currency":"USD"}})");
    for (auto it = wire.begin(); it != wire.end(); ++it)
        EXPECT_TRUE(BookSyncStore::isSyncedKey(QString::fromStdString(it.key()))) << it.key();
    // The record above has 23 keys, so six synced keys do not come from the row. The loop
    // therefore checks one direction only: whatever wire emits must be a synced key.
    EXPECT_EQ(BookSyncStore::syncedKeys().size(), 29);

    b.estimatedValue = std::nullopt;
    EXPECT_TRUE(BookSyncStore::wire(b)["manualValue"].is_null());
    // Wire applies the same check on amounts as enqueue does, so a bad value already saved in a
    // row fails here and is not sent.
    b.estimatedValue = -3;
    expectFailure<FormatError>([&] { BookSyncStore::wire(b); }, QStringLiteral("Invalid saved amount."));
}

TEST_F(BookSyncStoreTest, DetailsMergeServerCopyExtensionsAndRow)
{
    // An unknown copy gives an empty object and not an error.
    EXPECT_EQ(details(QStringLiteral("nothing")), Json::object());

    const QString uuid = addBook(QStringLiteral("Local title"), {.isbn = QStringLiteral("9780306406157")});
    // The title in the extension record is there to lose: the row's own column has to win over it.
    runTask(store.updateExtensions(uuid, {{"shelfName", "Hall"}, {"title", "from extensions"}}));
    apply({{"changes", {change(uuid, 3, {{"title", "Server title"}, {"shelfName", "Attic"}, {"tags", {"x"}},
                                         {"canonicalIsbn13", "9780306406157"}})}}});
    // The rebuild wrote the server's values; put a local edit over them.
    Book b = book(uuid);
    b.title = QStringLiteral("Local title");
    b.estimatedValue = 7;
    saveBook(b);
    // Written again after the server change, so that the extension record really differs from the
    // server's "Attic" when the two are merged.
    runTask(store.updateExtensions(uuid, {{"shelfName", "Hall"}}));

    const Json d = details(uuid);
    EXPECT_EQ(d["uuid"], uuid.toStdString());
    EXPECT_EQ(d["revision"], 3);
    EXPECT_EQ(d["title"], "Local title");  // the row wins
    EXPECT_EQ(d["shelfName"], "Hall");     // the extension record wins over the server copy
    // Only the server change supplied the tags, so a key that nothing local overrides comes
    // through.
    EXPECT_EQ(d["tags"], Json::array({"x"}));
    EXPECT_EQ(dumpJson(d["manualValue"]), R"({"amount":"7.00","currency":"USD"})");
    EXPECT_EQ(d["ownershipState"], "active");
}

// A valuation belongs to one edition. Details passes it on only while the row's ISBN and the local
// format still match the server copy, and otherwise replaces it in the result.
TEST_F(BookSyncStoreTest, DetailsValuationFollowsTheEdition)
{
    const Json valuation = {{"status", "ready"}, {"automatic", {{"amount", "9.00"}, {"currency", "USD"}}},
                            {"reason", nullptr}, {"checkedAt", 5}};
    struct Case {
        const char *name;
        // Saved to the row after the server change is applied. The server side holds the ISBN-10
        // 0-306-40615-2 in each case, so 9780306406157 is the same edition written differently and
        // must count as a match.
        const char *rowIsbn;
        Json localFormat; // null: none set locally
        bool kept;
    };
    const std::vector<Case> cases = {
        {"ISBN-10 on the server, ISBN-13 here", "9780306406157", nullptr, true},
        {"another edition's ISBN", "9781234567897", nullptr, false},
        {"same binding", "9780306406157", "paperback", true},
        {"another binding", "9780306406157", "ebook", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString uuid = addBook(QStringLiteral("Dune"));
        Json server = {{"title", "Dune"}, {"isbn", "0-306-40615-2"}, {"valuation", valuation}};
        // The server names a format only in the cases that also set one locally, so the first two
        // cases turn on the ISBN alone.
        if (!c.localFormat.is_null())
            server["format"] = "paperback";
        apply({{"changes", {change(uuid, 1, server)}}});
        Book b = book(uuid);
        b.isbn = QString::fromLatin1(c.rowIsbn);
        saveBook(b);
        if (!c.localFormat.is_null())
            runTask(store.updateExtensions(uuid, {{"format", c.localFormat}}));

        const Json d = details(uuid);
        if (c.kept) {
            EXPECT_EQ(d["valuation"], valuation);
        } else {
            // The amount is dropped and the reason is filled in, while checkedAt keeps its 5.
            EXPECT_EQ(dumpJson(d["valuation"]),
                      R"({"status":"unavailable","automatic":null,"reason":"edition_changed","checkedAt":5})");
            EXPECT_EQ(extensions(uuid)["valuation"], valuation); // the stored record stays
        }
    }

    // Without a server copy the valuation is not checked.
    const QString local = addBook(QStringLiteral("Local"), {.isbn = QStringLiteral("9781234567897")});
    runTask(store.updateExtensions(local, {{"valuation", valuation}, {"format", "ebook"}}));
    EXPECT_EQ(details(local)["valuation"], valuation);
}

TEST_F(BookSyncStoreTest, UpdateExtensionsMergesAndKeepsNulls)
{
    // No book has this uuid. Extension records can be written without a row in the books table.
    const QString uuid = QStringLiteral("any-copy");
    runTask(store.updateExtensions(uuid, Json::object()));
    EXPECT_EQ(extensions(uuid), Json::object());
    runTask(store.updateExtensions(uuid, {{"coverIssue", "missing"}, {"shelfName", "Hall"}}));
    // A null is stored as a value and does not remove the key, so coverIssue stays in its first
    // place and the new key goes to the end.
    runTask(store.updateExtensions(uuid, {{"coverIssue", nullptr}, {"tags", {"a"}}}));
    EXPECT_EQ(dumpJson(extensions(uuid)), R"({"coverIssue":null,"shelfName":"Hall","tags":["a"]})");
}

TEST_F(BookSyncStoreTest, CursorsReadAndWrite)
{
    // A cursor that was never set reads as 0.
    EXPECT_EQ(runTask(store.cursor(QStringLiteral("movementCursor"))), 0);
    runTask(store.setCursor(QStringLiteral("movementCursor"), 42));
    EXPECT_EQ(runTask(store.cursor(QStringLiteral("movementCursor"))), 42);
    EXPECT_EQ(runTask(store.cursor()), 0); // "bookCursor" is separate
    runTask(store.setCursor(QStringLiteral("bookCursor"), 7));
    EXPECT_EQ(runTask(store.cursor()), 7);
    // Setting is not the place for the forward-only rule.
    runTask(store.setCursor(QStringLiteral("bookCursor"), 3));
    EXPECT_EQ(runTask(store.cursor()), 3);
    // A cursor set to where it stands is not written again (no row changes,
    // so the transaction commits without touching the file); a moved one is.
    const auto rowsWritten = [this](qint64 value) {
        return sql([value](Connection &c) {
            BookSyncStore::setCursor(c, QStringLiteral("bookCursor"), value);
            // Read in the same callback, directly after the write, because the count belongs to
            // the last statement on this connection.
            return c.changes();
        });
    };
    EXPECT_EQ(rowsWritten(3), 0);
    EXPECT_EQ(rowsWritten(4), 1);
    EXPECT_EQ(runTask(store.cursor()), 4);

    // The whole text has to be a number that fits: "12a" must not be read as 12, and the last
    // value is beyond the largest 64-bit integer, about 9.2 * 10^18.
    for (const char *bad : {"12a", " 12", "", "1.5", "99999999999999999999"}) {
        sql([bad](Connection &c) {
            // Plain SQL is needed because setCursor takes an integer and could not store such
            // text.
            c.execute("INSERT OR REPLACE INTO scope_sync_state(key, value) VALUES('coverIntegrityCursor', ?)", bad);
        });
        EXPECT_THROW(runTask(store.cursor(QStringLiteral("coverIntegrityCursor"))), FormatError) << bad;
    }
}

} // namespace
