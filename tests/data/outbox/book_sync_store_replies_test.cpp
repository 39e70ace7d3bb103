// The server side of BookSyncStore: replies, shadows, the rebuild of rows,
// conflicts and their resolution.

#include "book_sync_store_fixture.h"

using namespace veltrane;
using namespace veltrane::test;

namespace {

// Adds what the reply tests share: a copy's wire form and the long refusal text.
class BookSyncReplies : public SyncStoreFixture {
protected:
    // The synced books fields of the row, in wire form.
    Json wireOf(const QString &uuid) { return BookSyncStore::wire(book(uuid)); }

    // expectFailure compares the whole text, so a change to the store's wording has to be made
    // here as well.
    const QString kMissingMessage = QStringLiteral(
        "This server copy is missing and its loan or pending movements must be recovered together. Create a "
        "full backup, restore it as a recovered library, then import this copy. Your draft is retained.");
};

TEST_F(BookSyncReplies, ChangesKeepTheNewestServerCopy)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    // The title and notes land in the books row, while valuation goes to the extension record,
    // which is read at the end.
    apply({{"changes", {change(uuid, 7, {{"title", "Seven"}, {"notes", "n7"}, {"valuation", {{"status", "ready"}}}})}}});
    EXPECT_EQ(shadow(uuid)["revision"], 7);

    // Revision 5 is older than the stored 7, so the entry is dropped whole: neither the shadow nor
    // the row takes its title.
    apply({{"changes", {change(uuid, 5, {{"title", "Five"}})}}});
    EXPECT_EQ(shadow(uuid)["record"]["title"], "Seven");
    EXPECT_EQ(book(uuid).title, QStringLiteral("Seven"));

    // The same revision is laid over again; keys it omits keep their values.
    apply({{"changes", {change(uuid, 7, {{"title", "Seven again"}})}}});
    const Json s = shadow(uuid);
    // The merged record has the title of the second entry and the notes and valuation of the
    // first. The uuid and revision are stored inside the record too.
    EXPECT_EQ(dumpJson(s["record"]),
              dumpJson(Json{{"uuid", uuid.toStdString()}, {"revision", 7}, {"title", "Seven again"},
                            {"notes", "n7"}, {"valuation", {{"status", "ready"}}}}));
    const Book b = book(uuid);
    EXPECT_EQ(b.title, QStringLiteral("Seven again"));
    EXPECT_EQ(b.notes, QStringLiteral("n7"));
    // addBook inserted the row dirty, but nothing is queued for it, so the rebuild leaves it
    // clean.
    EXPECT_FALSE(b.dirty);
    EXPECT_EQ(extensions(uuid)["valuation"]["status"], "ready");
}

TEST_F(BookSyncReplies, ACopyFirstSeenFromTheServerIsAdded)
{
    const QString plain = QStringLiteral("5f0c6a8e-1d2b-4c3a-9e8f-7a6b5c4d3e2f");
    const QString wished = QStringLiteral("6a1d7b9f-2e3c-4d4b-8f9a-8b7c6d5e4f30");
    // Neither uuid exists in the library yet. The first entry omits list and must end in the
    // library; the second gives list 1, the wishlist, and a decimal text amount, "3.10", that must
    // be stored as 3.1.
    apply({{"changes",
            {change(plain, 1, {{"title", "From the server"}, {"ownershipState", "loaned"}, {"shelfName", "Hall"}}),
             change(wished, 2, {{"title", "Wished"}, {"list", 1}, {"manualValue", {{"amount", "3.10"}, {"currency", "USD"}}}})}}});
    const Book a = book(plain);
    EXPECT_EQ(a.title, QStringLiteral("From the server"));
    EXPECT_EQ(a.list, BookList::library);
    EXPECT_EQ(a.ownershipState, OwnershipState::loaned);
    EXPECT_FALSE(a.dirty);
    EXPECT_FALSE(a.deleted);
    EXPECT_EQ(extensions(plain)["shelfName"], "Hall");
    // This is the local counter, which starts at 1 with the first rebuild. It only happens to
    // equal the server revision of this entry.
    EXPECT_EQ(localState(plain)->revision, 1);
    const Book w = book(wished);
    EXPECT_EQ(w.list, BookList::wishlist);
    EXPECT_EQ(w.estimatedValue, 3.1);
}

TEST_F(BookSyncReplies, ANewCopyWithoutTitleRollsBackTheWholeReply)
{
    const QString known = addBook(QStringLiteral("Known"));
    enqueue(known, {{"notes", "mine"}});
    // QString copies the characters before the temporary std::string is destroyed at the end of
    // the statement.
    const QString mid = freeze()[0]["mutationId"].get<std::string>().c_str();
    // A cursor already at 3 shows whether the 9 in the failing reply leaks through.
    runTask(store.setCursor(QStringLiteral("bookCursor"), 3));
    // Taken after the freeze, so the in-flight state of the row is part of the comparison.
    const QString before = snapshot();

    // The rename, the acknowledgement and the cursor would each change the database if applied
    // alone. Only the unknown copy is bad, as a new row cannot be made without a title, and it
    // must undo the rest.
    const Json reply = {
        {"changes", {change(known, 2, {{"title", "Renamed"}}),
                     change(QStringLiteral("unknown-copy"), 1, {{"notes", "no title"}})}},
        {"acknowledged", {{{"uuid", known.toStdString()}, {"mutationId", mid.toStdString()}, {"revision", 3},
                           {"record", {{"title", "Renamed"}, {"notes", "mine"}}}}}},
        {"nextCursor", 9}};
    expectFailure<FormatError>([&] { apply(reply); }, QStringLiteral("Canonical new book lacks title"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(runTask(store.cursor()), 3);
}

TEST_F(BookSyncReplies, MalformedRepliesFailWholeAndChangeNothing)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    enqueue(uuid, {{"notes", "mine"}});
    const std::string mid = freeze()[0]["mutationId"];
    const std::string u = uuid.toStdString();
    const Json good = change(uuid, 1, {{"title", "Good"}});

    struct Case {
        const char *name;
        // Either a bad changes list or a bad acknowledged or conflicts list; the loop below adds
        // the good change to it.
        Json bad;        // one entry list, applied after a good change
        const char *kind; // "format" or "type"
        // Null means that only the kind of exception is checked.
        const char *message; // exact text where it is the store's own
    };
    // A wrong uuid or revision in a changes entry is a FormatError with the store's own text, even
    // when the JSON type is what is wrong. Wrong types in an acknowledgement or conflict, a null
    // title, or changes that is no list give a TypeError.
    const std::vector<Case> cases = {
        {"negative revision", {{"changes", {change(uuid, -1, {{"title", "x"}})}}}, "format",
         "Invalid canonical identity/revision"},
        {"uuid not text", {{"changes", {{{"uuid", 12}, {"revision", 1}, {"title", "x"}}}}}, "format",
         "Invalid canonical identity/revision"},
        {"revision as text", {{"changes", {{{"uuid", u}, {"revision", "3"}, {"title", "x"}}}}}, "format",
         "Invalid canonical identity/revision"},
        {"revision as a real", {{"changes", {{{"uuid", u}, {"revision", 3.5}, {"title", "x"}}}}}, "format",
         "Invalid canonical identity/revision"},
        {"unknown ownership state", {{"changes", {change(uuid, 2, {{"ownershipState", "borrowed"}})}}}, "format",
         "Invalid ownership state"},
        {"bad money", {{"changes", {change(uuid, 2, {{"manualValue", {{"amount", "12.345"}, {"currency", "USD"}}}})}}},
         "format", nullptr},
        {"title null", {{"changes", {change(uuid, 2, {{"title", nullptr}})}}}, "type", nullptr},
        {"changes not a list", {{"changes", {{"uuid", u}}}}, "type", nullptr},
        {"acknowledgement without text mutationId",
         {{"acknowledged", {{{"uuid", u}, {"mutationId", 5}, {"revision", 2}, {"record", Json::object()}}}}}, "type",
         nullptr},
        {"acknowledgement record not an object",
         {{"acknowledged", {{{"uuid", u}, {"mutationId", mid}, {"revision", 2}, {"record", "x"}}}}}, "type", nullptr},
        {"acknowledgement revision not an integer",
         {{"acknowledged", {{{"uuid", u}, {"mutationId", mid}, {"revision", 2.5}, {"record", Json::object()}}}}},
         "type", nullptr},
        {"conflict record without revision",
         {{"conflicts", {{{"uuid", u}, {"mutationId", mid}, {"record", {{"title", "x"}}}}}}}, "type", nullptr},
    };
    // One baseline serves all cases, since each must leave the database as it was. A case that
    // leaks would therefore make the later ones fail as well.
    const QString before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = c.bad;
        // The good change goes first, so a store that kept entries as it went would leave the
        // title "Good" behind. When changes is itself the malformed value, it is left alone so
        // that the case still tests it.
        if (!reply.contains("changes"))
            reply["changes"] = Json::array({good});
        else if (reply["changes"].is_array())
            reply["changes"].insert(reply["changes"].begin(), good);
        // A cursor of 50 must not be stored either when the reply fails.
        reply["nextCursor"] = 50;
        try {
            apply(reply);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError &e) {
            // The exception type is already known in this branch; the comparison checks that the
            // case expected it.
            EXPECT_STREQ(c.kind, "format") << e.what();
            if (c.message) {
                EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
            }
        } catch (const TypeError &e) {
            EXPECT_STREQ(c.kind, "type") << e.what();
        }
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(BookSyncReplies, AcknowledgingTheLastRowLeavesTheServerCopy)
{
    const QString uuid = addBook(QStringLiteral("Dune"), {.notes = QStringLiteral("old")});
    // The plain 4.0 is what the wire form shows as a manualValue of "4.00" USD, the shape used in
    // the record below.
    enqueue(uuid, {{"notes", "mine"}, {"estimatedValue", 4.0}});
    const Json sent = freeze()[0];
    // Both values are read after the freeze, so any difference later comes from the reply alone.
    const qint64 updatedBefore = book(uuid).updatedAt;
    const qint64 revisionBefore = localState(uuid)->revision;

    const Json record = {{"title", "Dune"}, {"authors", "Frank Herbert"}, {"notes", "mine"},
                         {"status", 2}, {"ownershipState", "lost"}, {"deleted", false},
                         {"manualValue", {{"amount", "4.00"}, {"currency", "USD"}}}, {"tags", {"sf"}}};
    // The change at revision 8 and the acknowledgement at 9 concern the same copy. Only the change
    // carries a publisher, so finding it on the row afterwards proves that the acknowledged record
    // is merged over the shadow and does not replace it.
    apply({{"changes", {change(uuid, 8, {{"publisher", "Chilton"}})}},
           {"acknowledged",
            {{{"uuid", sent["uuid"]}, {"mutationId", sent["mutationId"]}, {"revision", 9}, {"record", record}}}}});

    EXPECT_TRUE(outbox(uuid).empty());
    const Book b = book(uuid);
    EXPECT_FALSE(b.dirty);
    EXPECT_GT(b.updatedAt, updatedBefore);
    const Json wire = BookSyncStore::wire(b);
    // Each field the server confirmed must read back the same from the row. The exception is tags,
    // which is kept in the extension record and checked below.
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (it.key() != "tags") {
            EXPECT_EQ(wire[it.key()], it.value()) << it.key();
        }
    }
    EXPECT_EQ(b.publisher, QStringLiteral("Chilton"));
    EXPECT_EQ(extensions(uuid)["tags"], Json::array({"sf"}));
    const Json s = shadow(uuid);
    EXPECT_EQ(s["revision"], 9);
    // The acknowledged record had neither uuid nor revision inside; the store adds both before
    // keeping it.
    EXPECT_EQ(s["record"]["uuid"], uuid.toStdString());
    EXPECT_EQ(s["record"]["revision"], 9);
    // Two entries about one copy, one rebuild.
    EXPECT_EQ(localState(uuid)->revision, revisionBefore + 1);
}

TEST_F(BookSyncReplies, AcknowledgementRebasesTheOpenRowsOnly)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    enqueue(uuid, {{"notes", "one"}});
    const Json sent = freeze()[0];
    // The first row is already in flight, so this edit becomes a row of its own behind it and is
    // still open when the reply comes.
    enqueue(uuid, {{"notes", "two"}});
    // Queues a row of kind movement, whose patch changes the ownership state.
    runTask(store.enqueueCommand(uuid, {{"type", "loan"}}, {{"ownershipState", "loaned"}}));
    // A row that is in flight keeps its base (made by hand: the store never
    // freezes a row behind another).
    sql([=](Connection &c) {
        c.execute("UPDATE sync_outbox SET frozen = 1 WHERE uuid = ? AND kind = 'movement'", uuid);
    });

    const Json record = {{"title", "Dune"}, {"notes", "one"}};
    apply({{"acknowledged", {{{"uuid", sent["uuid"]}, {"mutationId", sent["mutationId"]}, {"revision", 5}, {"record", record}}}}});
    // The acknowledged row is gone. Left in queue order are the open notes edit, rebased from
    // revision 0 to 5, and the frozen movement, which still has revision 0 and an empty base
    // record.
    const auto rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].baseRevision, 5);
    EXPECT_EQ(dumpJson(rows[0].baseRecord), dumpJson(record)); // as received, without the uuid
    EXPECT_EQ(rows[1].baseRevision, 0);
    EXPECT_EQ(rows[1].baseRecord, Json::object());
    // Both remaining changes still show on the row.
    const Book b = book(uuid);
    EXPECT_EQ(b.notes, QStringLiteral("two"));
    EXPECT_EQ(b.ownershipState, OwnershipState::loaned);
    // Two changes are still unsent or unconfirmed, so the row stays dirty after the
    // acknowledgement.
    EXPECT_TRUE(b.dirty);
}

TEST_F(BookSyncReplies, AnAcknowledgementForAVanishedRowChangesNothing)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    const QString before = snapshot();
    // No queued row has this mutation id, which is also how a repeated reply looks once its row is
    // gone. Both entries are skipped entirely: the record does not reach the shadow, and no
    // conflict is listed.
    apply({{"acknowledged", {{{"uuid", uuid.toStdString()}, {"mutationId", "gone"}, {"revision", 4},
                              {"record", {{"title", "Server"}}}}}},
           {"conflicts", {{{"uuid", uuid.toStdString()}, {"mutationId", "gone"}, {"revision", 4},
                           {"record", {{"title", "Server"}}}}}}});
    EXPECT_EQ(snapshot(), before);
}

TEST_F(BookSyncReplies, AnEditInFlightSurvivesAServerChange)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    apply({{"changes", {change(uuid, 1, {{"title", "Dune"}, {"notes", "server"}})}}});
    // The frozen notes edit and the open rating edit behind it are separate rows, so both kinds of
    // pending change are covered.
    enqueue(uuid, {{"notes", "in flight"}});
    freeze();
    enqueue(uuid, {{"rating", 5.0}});

    // The server changes all three fields at once. The rebuild starts from this record and lays
    // the pending patches over it: the title comes from the server, the notes from the row in
    // flight, the rating from the open row.
    apply({{"changes", {change(uuid, 2, {{"title", "Dune Messiah"}, {"notes", "server 2"}, {"rating", 1.0}})}}});
    const Book b = book(uuid);
    EXPECT_EQ(b.title, QStringLiteral("Dune Messiah"));
    EXPECT_EQ(b.notes, QStringLiteral("in flight"));
    EXPECT_EQ(b.rating, 5.0);
    EXPECT_TRUE(b.dirty);
}

TEST_F(BookSyncReplies, ManualValueWinsOverAPlainNumber)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    // With both present, the amount 12.34 is taken and the 99.0 ignored.
    apply({{"changes", {change(uuid, 1, {{"estimatedValue", 99.0}, {"manualValue", {{"amount", "12.34"}, {"currency", "USD"}}}})}}});
    EXPECT_EQ(book(uuid).estimatedValue, 12.34);
    // A manualValue of null wins as well and clears the value instead of falling back to 5.0. The
    // presence of the key decides, not its content.
    apply({{"changes", {change(uuid, 2, {{"estimatedValue", 5.0}, {"manualValue", nullptr}})}}});
    EXPECT_EQ(book(uuid).estimatedValue, std::nullopt);
    // A plain number alone is taken as it is.
    const QString other = addBook(QStringLiteral("Emma"));
    apply({{"changes", {change(other, 1, {{"estimatedValue", 5.5}})}}});
    EXPECT_EQ(book(other).estimatedValue, 5.5);
}

TEST_F(BookSyncReplies, TheBookCursorNeverMovesBack)
{
    // What a reply carries as nextCursor, and the cursor expected once it is applied.
    struct Step {
        Json next;
        qint64 stored;
    };
    // The steps share one cursor, so each expected value depends on those before it: 10 after 12
    // leaves 12. The text "20", the real 16.0, null and -1 are passed over without an error,
    // although 16.0 is larger than 15; only a JSON integer counts.
    const std::vector<Step> steps = {
        {12, 12}, {10, 12}, {12, 12}, {15, 15}, {"20", 15}, {16.0, 15}, {nullptr, 15}, {-1, 15}};
    for (const Step &s : steps) {
        apply({{"nextCursor", s.next}});
        EXPECT_EQ(runTask(store.cursor()), s.stored) << s.next.dump();
    }
    // A reply with no cursor at all is valid and leaves the stored one alone.
    apply(Json::object());
    EXPECT_EQ(runTask(store.cursor()), 15);
}

TEST_F(BookSyncReplies, AConflictBlocksTheQueueWhileTheRowShowsTheRefusedChange)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    apply({{"changes", {change(uuid, 3, {{"title", "Dune"}, {"notes", "base"}})}}});
    enqueue(uuid, {{"title", "Mine"}});
    // The refusal comes with the server's record at revision 4, where both title and notes differ
    // from the base at 3.
    const QString mid = refuse(uuid, 4, {{"title", "Theirs"}, {"notes", "server"}});

    // The refused patch is still laid over the new server record, so the title stays "Mine" while
    // the untouched notes follow the server.
    const Book b = book(uuid);
    EXPECT_EQ(b.title, QStringLiteral("Mine"));
    EXPECT_EQ(b.notes, QStringLiteral("server"));
    EXPECT_TRUE(b.dirty);
    // The record in a conflict updates the shadow just as a change would.
    EXPECT_EQ(shadow(uuid)["revision"], 4);
    auto rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].blocked);

    const QList<Json> listed = runTask(store.conflicts());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0]["mutationId"], mid.toStdString());
    EXPECT_EQ(listed[0]["conflictingFields"], Json::array({"title"}));
    EXPECT_EQ(dumpJson(listed[0]["localPatch"]), R"({"title":"Mine"})");
    // The conflict keeps the record the edit was made on, with the notes "base", and not the newer
    // one that came with the refusal.
    EXPECT_EQ(listed[0]["baseRecord"]["notes"], "base");

    // Editing goes on behind a conflict, but nothing of this copy is sent until the blocked row at
    // its head is resolved.
    enqueue(uuid, {{"notes", "behind the conflict"}});
    EXPECT_TRUE(freeze().isEmpty());

    // Reported again: replaced, and listed after newer conflicts.
    const QString other = addBook(QStringLiteral("Emma"));
    enqueue(other, {{"status", 1}});
    refuse(other, 1, {{"title", "Emma"}});
    // The same mutation id again must give two conflicts in all, not three. The repeated one
    // carries the new field list and moves behind the one for the other copy.
    apply({{"conflicts", {{{"uuid", uuid.toStdString()}, {"mutationId", mid.toStdString()}, {"revision", 4},
                           {"record", {{"title", "Theirs"}}}, {"conflictingFields", {"title", "notes"}}}}}});
    const QList<Json> again = runTask(store.conflicts());
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again[0]["uuid"], other.toStdString());
    EXPECT_EQ(again[1]["conflictingFields"], Json::array({"title", "notes"}));
}

TEST_F(BookSyncReplies, KeepMineRequeuesTheChangeAtTheHead)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    enqueue(uuid, {{"title", "Mine"}});
    const QString mid = refuse(uuid, 4, {{"title", "Theirs"}, {"notes", "server"}});
    enqueue(uuid, {{"notes", "later"}});
    // Holds the refused row and the later edit, for comparing the place in the queue.
    const auto before = outbox(uuid);

    // The revision passed is the server revision the decision is based on, here the 4 from the
    // refusal.
    resolve(mid, 4, true);
    EXPECT_TRUE(runTask(store.conflicts()).isEmpty());
    const auto rows = outbox(uuid);
    ASSERT_EQ(rows.size(), 2u);
    // Keeping its sequence number holds the change ahead of the later notes edit. Only the
    // mutation id is new, so what is sent next is a different mutation from the refused one.
    EXPECT_EQ(rows[0].sequence, before[0].sequence);
    EXPECT_NE(rows[0].mutationId, mid);
    // The base is now the record that caused the refusal, at revision 4, while the patch itself is
    // unchanged.
    EXPECT_EQ(rows[0].baseRevision, 4);
    EXPECT_EQ(rows[0].baseRecord["title"], "Theirs");
    EXPECT_EQ(dumpJson(rows[0].patch), R"({"title":"Mine"})");
    EXPECT_FALSE(rows[0].frozen);
    EXPECT_FALSE(rows[0].blocked);
    EXPECT_EQ(book(uuid).title, QStringLiteral("Mine"));

    // One row per copy goes out at a time: the requeued change is sent and the later edit waits
    // behind it.
    const QList<Json> next = freeze();
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0]["mutationId"], rows[0].mutationId.toStdString());
    EXPECT_EQ(next[0]["baseRevision"], 4);
}

TEST_F(BookSyncReplies, TakeServerDropsTheChangeAndRebuilds)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    enqueue(uuid, {{"title", "Mine"}});
    const QString mid = refuse(uuid, 4, {{"title", "Theirs"}, {"notes", "server"}});
    // Passing false takes the server's side: the refused patch is deleted instead of requeued.
    resolve(mid, 4, false);

    EXPECT_TRUE(runTask(store.conflicts()).isEmpty());
    EXPECT_TRUE(outbox(uuid).empty());
    const Book b = book(uuid);
    // With no patch left to lay over it, the row equals the server record and is clean.
    EXPECT_EQ(b.title, QStringLiteral("Theirs"));
    EXPECT_EQ(b.notes, QStringLiteral("server"));
    EXPECT_FALSE(b.dirty);

    // With a later change pending, it stays, rebased on the server copy.
    const QString other = addBook(QStringLiteral("Emma"));
    enqueue(other, {{"title", "Mine"}});
    const QString otherMid = refuse(other, 2, {{"title", "Theirs"}});
    enqueue(other, {{"notes", "later"}});
    resolve(otherMid, 2, false);
    const auto rows = outbox(other);
    // Only the refused row is dropped. The later edit moves to the base at revision 2, and its
    // notes still show over the server's title.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].baseRevision, 2);
    EXPECT_EQ(rows[0].baseRecord["title"], "Theirs");
    EXPECT_EQ(book(other).title, QStringLiteral("Theirs"));
    EXPECT_EQ(book(other).notes, QStringLiteral("later"));
    EXPECT_TRUE(book(other).dirty);
}

TEST_F(BookSyncReplies, ResolvingTwiceOrAgainstAStaleCopyFails)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    enqueue(uuid, {{"title", "Mine"}});
    const QString mid = refuse(uuid, 4, {{"title", "Theirs"}});

    // The server copy moved on after the conflict was reported.
    apply({{"changes", {change(uuid, 6, {{"notes", "newer"}})}}});
    const QString before = snapshot();
    // Revision 4 no longer matches the shadow at 6, so both choices are refused and the conflict
    // stays listed.
    for (bool keep : {true, false}) {
        expectFailure<StateError>([&] { resolve(mid, 4, keep); },
                                  QStringLiteral("The server copy changed. Review the latest version."));
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(runTask(store.conflicts()).size(), 1);

    // Six is accepted although the conflict was reported at 4: the check is against the copy's
    // current server revision.
    resolve(mid, 6, false);
    expectFailure<StateError>([&] { resolve(mid, 6, false); },
                              QStringLiteral("This conflict has already been resolved."));
    expectFailure<StateError>([&] { resolve(mid, 6, true); },
                              QStringLiteral("This conflict has already been resolved."));
    // An id that never was a conflict gets the same answer as a resolved one.
    expectFailure<StateError>([&] { resolve(QStringLiteral("never-seen"), 0, true); },
                              QStringLiteral("This conflict has already been resolved."));
}

// Refusals where the server has no record of the copy. With nothing to rebuild from, taking the
// server's side removes the copy, and keeping the local side must send all of it.
class MissingServerCopy : public BookSyncReplies {
protected:
    // The engine's own entry for a change the server refused as gone.
    QString refuseAsGone(const QString &uuid)
    {
        const QList<Json> sent = freeze();
        for (const Json &m : sent) {
            if (m["uuid"] == uuid.toStdString()) {
                // Revision 0 with a null record is what marks the copy as gone; the tests then
                // pass the same 0 to resolve().
                apply({{"conflicts",
                        {{{"uuid", m["uuid"]}, {"mutationId", m["mutationId"]}, {"revision", 0}, {"record", nullptr},
                          {"conflictingFields", Json::array()}, {"message", "Book not found."}}}}});
                return QString::fromStdString(m["mutationId"].get<std::string>());
            }
        }
        throw std::runtime_error("nothing to send");
    }
};

TEST_F(MissingServerCopy, TakeServerMarksTheCopyRemoved)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    apply({{"changes", {change(uuid, 3, {{"title", "Dune"}})}}});
    enqueue(uuid, {{"notes", "mine"}});
    const QString mid = refuseAsGone(uuid);
    EXPECT_EQ(runTask(store.conflicts())[0]["message"], "Book not found.");
    // A second change behind the conflict, to show that it is dropped along with the refused one.
    enqueue(uuid, {{"rating", 2.0}});
    const qint64 updated = book(uuid).updatedAt;

    // Setup has caused notices of its own; they must arrive and be cleared so that only those of
    // the resolution are judged.
    settleNotices();
    notices.clear();
    // Zero is accepted although the copy had been seen at revision 3 before the refusal.
    resolve(mid, 0, false);
    const Book b = book(uuid);
    // The row is marked as deleted but still exists, since book() finds it.
    EXPECT_TRUE(b.deleted);
    EXPECT_FALSE(b.dirty);
    // The stamp moves on by exactly one, so it does not depend on a clock.
    EXPECT_EQ(b.updatedAt, updated + 1);
    EXPECT_TRUE(outbox(uuid).empty());
    EXPECT_TRUE(shadow(uuid).is_null());
    EXPECT_TRUE(runTask(store.conflicts()).isEmpty());
    settleNotices();
    EXPECT_TRUE(noticedBooks());
}

TEST_F(MissingServerCopy, KeepMineSendsTheWholeCopyAgain)
{
    const QString uuid = addBook(QStringLiteral("Dune"), {.isbn = QStringLiteral("9780306406157")});
    // One extension key that is sent to the server and one that stays local.
    runTask(store.updateExtensions(uuid, {{"shelfName", "Hall"}, {"coverIssue", "x"}}));
    enqueue(uuid, {{"notes", "mine"}});
    const QString mid = refuseAsGone(uuid);

    resolve(mid, 0, true);
    const auto rows = outbox(uuid);
    // The notes edit does not get a row of its own: its value is already part of the whole copy.
    // Base revision 0 and an empty base record mean the patch builds on nothing the server has.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, QStringLiteral("book"));
    EXPECT_EQ(rows[0].baseRevision, 0);
    EXPECT_EQ(rows[0].baseRecord, Json::object());
    // Built from the wire form of the row plus the synced extension, so a field added to the wire
    // form is expected here without changing the test.
    Json expected = Json::object();
    expected["shelfName"] = "Hall";
    const Json wire = wireOf(uuid);
    for (auto it = wire.begin(); it != wire.end(); ++it)
        expected[it.key()] = it.value();
    // Every synced key the copy has, and nothing local.
    EXPECT_TRUE(jsonSame(rows[0].patch, expected)) << rows[0].patch.dump();
    EXPECT_FALSE(rows[0].patch.contains("coverIssue"));
    EXPECT_TRUE(runTask(store.conflicts()).isEmpty());
}

TEST_F(MissingServerCopy, KeepMineRefusesALoanOrPendingMovements)
{
    const QString loaned = addBook(QStringLiteral("On loan"));
    Book b = book(loaned);
    // Written straight to the row, so no movement is queued and the loan state alone has to cause
    // the refusal.
    b.ownershipState = OwnershipState::loaned;
    saveBook(b);
    enqueue(loaned, {{"notes", "mine"}});
    const QString loanMid = refuseAsGone(loaned);

    const QString moving = addBook(QStringLiteral("Moving"));
    // Here the refused row is itself a movement.
    runTask(store.enqueueCommand(moving, {{"type", "sell"}}, {{"ownershipState", "sold"}}));
    const QString moveMid = refuseAsGone(moving);

    // A command for a copy this library no longer has.
    runTask(store.enqueueCommand(QStringLiteral("phantom"), {{"type", "loan"}}, {{"ownershipState", "loaned"}}));
    const QString phantomMid = refuseAsGone(QStringLiteral("phantom"));

    // Covers all three failed attempts: none may change the queue, the rows or the conflicts.
    const QString before = snapshot();
    expectFailure<StateError>([&] { resolve(loanMid, 0, true); }, kMissingMessage);
    expectFailure<StateError>([&] { resolve(moveMid, 0, true); }, kMissingMessage);
    expectFailure<StateError>([&] { resolve(phantomMid, 0, true); }, QStringLiteral("The local copy is missing."));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(runTask(store.conflicts()).size(), 3);
}

TEST_F(BookSyncReplies, TakeServerOnARefusedLoanRestoresTheServersEvents)
{
    // Both rounds run on one database. A new copy in each round, with an event id made from its
    // uuid, keeps them apart.
    for (bool serverHadEvent : {true, false}) {
        SCOPED_TRACE(serverHadEvent ? "the server has the event" : "the server never had the event");
        const QString uuid = addBook(QStringLiteral("Dune"));
        const std::string event = (uuid + QStringLiteral("-loan")).toStdString();
        apply({{"changes", {change(uuid, 3, {{"title", "Dune"}, {"ownershipState", "active"}})}}});
        // The local event and, in one round, the server's version of it are written by hand. They
        // differ in revision, 0 against 2, and in content, so the restored one can be recognized.
        sql([=](Connection &c) {
            c.execute("INSERT INTO book_movements(event_id, uuid, revision, record) VALUES(?, ?, 0, ?)", event, uuid,
                      std::string(R"({"type":"loan","local":true})"));
            if (serverHadEvent)
                c.execute("INSERT INTO movement_shadows(event_id, revision, record) VALUES(?, 2, ?)", event,
                          std::string(R"({"type":"loan","server":true})"));
        });
        runTask(store.enqueueCommand(uuid, {{"type", "loan"}, {"eventId", event}}, {{"ownershipState", "loaned"}}));
        // The return refers to the loan's event through loanEventId, and so cannot outlive the
        // loan.
        runTask(store.enqueueCommand(uuid, {{"type", "return"}, {"loanEventId", event}}, {{"ownershipState", "active"}}));
        enqueue(uuid, {{"notes", "kept"}});
        // Only the loan at the head is sent and refused; the return and the notes edit are still
        // waiting.
        const QString mid = refuse(uuid, 4, {{"title", "Dune"}, {"ownershipState", "sold"}},
                                   Json::array({"ownershipState"}));

        resolve(mid, 4, false);
        const auto rows = outbox(uuid);
        ASSERT_EQ(rows.size(), 1u); // the pending return went with its loan
        EXPECT_EQ(rows[0].kind, QStringLiteral("book"));
        // The independent notes edit survives and is rebased on the refusing record, so the row
        // shows "sold" from the server and "kept" from the edit.
        EXPECT_EQ(rows[0].baseRevision, 4);
        const Book b = book(uuid);
        EXPECT_EQ(b.ownershipState, OwnershipState::sold);
        EXPECT_EQ(b.notes, QStringLiteral("kept"));
        const auto stored = sql([=](Connection &c) {
            return c.queryText("SELECT record FROM book_movements WHERE event_id = ?", event);
        });
        // With a shadow of the event, the local version is replaced by the server's, revision
        // included. Without one, the server never had the event and the local one is deleted.
        if (serverHadEvent) {
            ASSERT_TRUE(stored);
            EXPECT_EQ(*stored, QStringLiteral(R"({"type":"loan","server":true})"));
            EXPECT_EQ(sql([=](Connection &c) {
                          return *c.queryInt64("SELECT revision FROM book_movements WHERE event_id = ?", event);
                      }),
                      2);
        } else {
            EXPECT_FALSE(stored);
        }
    }
}

TEST_F(BookSyncReplies, ARepliesPartRollsBackInsideTheCallersTransaction)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    // The first entry is valid and the second has an unknown ownership state, so a rollback has
    // something to undo.
    const Json bad = {{"changes", {change(uuid, 2, {{"title", "Server"}}), change(uuid, 3, {{"ownershipState", "x"}})}}};
    const Json good = {{"changes", {change(uuid, 2, {{"title", "Server"}})}}, {"nextCursor", 4}};

    // The caller catches the reply's failure and goes on: its own write stays.
    const bool failed = sql([=](Connection &c) {
        return c.transaction([&] {
            c.execute("INSERT INTO scope_sync_state(key, value) VALUES('movementCursor', '9')");
            bool threw = false;
            // Catching inside the transaction lets it commit. An exception that left the lambda
            // would take the caller's write with it.
            try {
                // This form works on the caller's connection, within the transaction already open
                // there.
                BookSyncStore::applyResponse(c, bad);
            } catch (const FormatError &) {
                threw = true;
            }
            return threw;
        });
    });
    EXPECT_TRUE(failed);
    EXPECT_EQ(runTask(store.cursor(QStringLiteral("movementCursor"))), 9);
    // The valid first entry was undone too, though the surrounding transaction was committed.
    EXPECT_TRUE(shadow(uuid).is_null());
    EXPECT_EQ(book(uuid).title, QStringLiteral("Dune"));

    // A reply applied inside a transaction that then fails goes with it.
    EXPECT_THROW(sql([=](Connection &c) {
                     // The reverse case: the reply succeeds, and the failure comes from the caller
                     // afterwards.
                     c.transaction([&] {
                         BookSyncStore::applyResponse(c, good);
                         throw StateError(QStringLiteral("later step failed"));
                     });
                 }),
                 StateError);
    EXPECT_TRUE(shadow(uuid).is_null());
    // Zero is what a cursor that was never stored reads as, so the 4 from the reply is gone too.
    EXPECT_EQ(runTask(store.cursor()), 0);

    // The same reply does take effect once the caller's transaction commits, so the checks above
    // did not pass for lack of a usable reply.
    sql([=](Connection &c) { c.transaction([&] { BookSyncStore::applyResponse(c, good); }); });
    EXPECT_EQ(book(uuid).title, QStringLiteral("Server"));
    EXPECT_EQ(runTask(store.cursor()), 4);
}

TEST_F(BookSyncReplies, RebuildsAnnounceBooksAndFailuresAnnounceNothing)
{
    const QString uuid = addBook(QStringLiteral("Dune"));
    // Inserting the book sends notices too, and one arriving after the clear would be counted
    // against the failing reply.
    settleNotices();
    notices.clear();
    expectFailure<FormatError>([&] { apply({{"changes", {change(uuid, 2, {{"title", "x"}, {"ownershipState", "?"}})}}}); },
                               QStringLiteral("Invalid ownership state"));
    // Without settling, the list could be empty only because a notice had not arrived yet.
    settleNotices();
    EXPECT_TRUE(notices.empty());

    apply({{"changes", {change(uuid, 2, {{"title", "Server"}})}}});
    settleNotices();
    // One reply gives a single notice.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(noticedBooks());
}

// The queue counts follow every write of the queue through books notices,
// also an acknowledgement or a resolution that leaves the books row as it was.
TEST_F(BookSyncReplies, QueueCountsFollowEveryWriteOfTheQueue)
{
    QObject owner;
    // Stays empty until the watch delivers its first state, and an empty optional compares unequal
    // to any counts.
    std::optional<SyncQueueState> seen;
    db.watch<SyncQueueState>({QStringLiteral("books")}, [](Connection &c) { return BookSyncStore::queueState(c); })
        .listen(&owner, [&](const SyncQueueState &state) { seen = state; });
    // The watch delivers later than the write, so the counts are waited for and not compared at
    // once.
    const auto counts = [&](qint64 pending, qint64 conflicts) {
        return waitUntil([&] { return seen == SyncQueueState{pending, conflicts}; });
    };
    const QString clean = addBook(QStringLiteral("Dune"), {}, false);
    const QString other = addBook(QStringLiteral("Emma"), {}, false);
    ASSERT_TRUE(counts(0, 0));

    enqueue(clean, {{"notes", "mine"}});
    enqueue(other, {{"title", "Mine"}});
    EXPECT_TRUE(counts(2, 0));

    // The batch holds a row of each copy, but only the first is answered; the other stays in
    // flight.
    for (const Json &sent : freeze()) {
        // The acknowledged record is the copy's own current wire form, so the synced fields of the
        // row do not change and the new count must come from the queue write itself.
        if (sent["uuid"] == clean.toStdString())
            apply({{"acknowledged", {{{"uuid", sent["uuid"]}, {"mutationId", sent["mutationId"]}, {"revision", 2},
                                      {"record", wireOf(clean)}}}}});
    }
    EXPECT_TRUE(counts(1, 0)) << seen->pending << " " << seen->conflicts;

    // The row was already handed out by the freeze above. refuse() freezes again and finds it, as
    // unanswered rows are offered anew.
    const QString mid = refuse(other, 1, {{"title", "Theirs"}});
    // A refused change counts in both numbers: it is still pending as well as in conflict.
    EXPECT_TRUE(counts(1, 1));

    // Taking the server's side deletes the row, which brings both counts to zero in one step.
    resolve(mid, 1, false);
    EXPECT_TRUE(counts(0, 0)) << seen->pending << " " << seen->conflicts;
}

} // namespace
