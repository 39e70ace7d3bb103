// The server side of BookSyncStore: shadows, the rebuild of a copy's row,
// server replies and conflict resolution.

#include "data/outbox/book_sync_store.h"

#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/models/book.h"
#include "data/models/isbn.h"
#include "data/models/money.h"
#include "data/outbox/book_sync_store_internal.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QSet>

#include <limits>
#include <vector>

namespace veltrane {

namespace {

// Takes server replies into the local database and brings each copy they touch back in line with
// the server. applyResponse walks the reply's lists, stores server records as shadows through
// canonical, and removes or blocks the outbox rows that the reply answers. Only then does
// materialize rebuild each touched copy from its shadow with the remaining patches on top, so
// shadows and outbox must be settled before it runs. resolveConflict later settles one blocked row
// and ends in the same rebuild, unless the copy itself is dropped. Both run inside a transaction,
// so an exception at any step undoes the earlier ones.
const QString kBooksTable = QStringLiteral("books");

// The entries of one list of a reply; absent or null means none.
const Json &entriesOf(const Json &response, const char *key)
{
    // Static because the function returns a reference, which must outlive the call. In the other
    // case the reference points into the response, so the caller has to keep that alive while
    // looping.
    static const Json none = Json::array();
    const Json *list = jsonMember(response, key);
    if (!list || list->is_null())
        return none;
    if (!list->is_array())
        throw TypeError(QStringLiteral("The sync reply's %1 must be a list.").arg(QLatin1String(key)));
    // Checked for the whole list up front, so the loops in applyResponse can look up members
    // without testing each entry's type.
    for (const Json &entry : *list) {
        if (!entry.is_object())
            throw TypeError(
                QStringLiteral("Every entry of the sync reply's %1 must be an object.").arg(QLatin1String(key)));
    }
    return *list;
}

// An absent key, a null and a number all end in the same TypeError; nothing is converted to text.
// `what` only names the kind of entry in the message.
QString requiredReplyText(const Json &entry, const char *key, const char *what)
{
    const Json *value = jsonMember(entry, key);
    if (!value || !value->is_string())
        throw TypeError(QStringLiteral("The %1's %2 must be text.").arg(QLatin1String(what), QLatin1String(key)));
    return toQ(value->get<std::string>());
}

// Checks only that an integer is there. A negative number passes here and is refused by canonical
// once a record is stored under it.
qint64 requiredRevision(const Json &entry, const char *what)
{
    const Json *value = jsonMember(entry, "revision");
    const std::optional<qint64> revision = value ? jsonInteger(*value) : std::nullopt;
    if (!revision)
        throw TypeError(QStringLiteral("The %1's revision must be an integer.").arg(QLatin1String(what)));
    return *revision;
}

// A copy of a server record naming the copy it belongs to.
Json recordFor(const Json &record, const QString &uuid)
{
    // The entry's uuid replaces whatever the record says about itself, so canonical files the
    // record under the copy whose outbox row was matched.
    Json out = record;
    out["uuid"] = toStd(uuid);
    return out;
}

// Both ids must match: a known mutation id sent with another copy's uuid counts as no row.
bool outboxRowExists(Connection &c, const QString &mutationId, const QString &uuid)
{
    return c.queryInt64("SELECT 1 FROM sync_outbox WHERE mutation_id = ? AND uuid = ?", mutationId, uuid)
        .has_value();
}

// Moves the copy's unfrozen rows onto a new server base; frozen rows keep the base they were
// frozen with. Patches stay as they are because they hold new values, not differences from the
// base.
void rebaseOpenRows(Connection &c, const QString &uuid, qint64 revision, const std::string &record)
{
    c.execute("UPDATE sync_outbox SET base_revision = ?, base_record = ? WHERE uuid = ? AND frozen = 0",
              revision, record, uuid);
}

// Goes through Money, so the text is parsed to whole cents before it becomes a floating-point
// number: 1250 cents gives 12.5. An absent or null currency uses the one-argument parse.
double dollarsOf(const Json &manualValue)
{
    const Json *amount = jsonMember(manualValue, "amount");
    if (!amount || !amount->is_string())
        throw TypeError(QStringLiteral("A manualValue's amount must be text."));
    const Json *currency = jsonMember(manualValue, "currency");
    if (currency && !currency->is_null() && !currency->is_string())
        throw TypeError(QStringLiteral("A manualValue's currency must be text."));
    const Money money = currency && currency->is_string()
                            ? Money::parse(toQ(amount->get<std::string>()), toQ(currency->get<std::string>()))
                            : Money::parse(toQ(amount->get<std::string>()));
    return double(money.cents()) / 100.0;
}

// A refused ownership command is undone locally: the event goes back to the
// server's version (or away when the server never had it), and a pending
// return of a refused loan goes with it.
void undoRefusedMovement(Connection &c, const QString &uuid, const Json &command)
{
    const Json *eventId = jsonMember(command, "eventId");
    const bool hasEventId = eventId && !eventId->is_null();
    // A command without an eventId of its own is undone through the loan event it refers to.
    const Json *event = hasEventId ? eventId : jsonMember(command, "loanEventId");
    if (event && event->is_string()) {
        const QString id = toQ(event->get<std::string>());
        Statement shadow = c.query("SELECT revision, record FROM movement_shadows WHERE event_id = ?", id);
        if (shadow.step()) {
            const qint64 revision = shadow.int64(0);
            const std::string record = shadow.utf8(1);
            // Both values are copied out before the reset, which ends the read, so no cursor is
            // open while book_movements is written.
            shadow.reset();
            // An insert rather than an update, so the event also comes back when its local row is
            // gone.
            c.execute("INSERT OR REPLACE INTO book_movements(event_id, uuid, revision, record) VALUES(?, ?, ?, ?)",
                      id, uuid, revision, record);
        } else {
            shadow.reset();
            c.execute("DELETE FROM book_movements WHERE event_id = ?", id);
        }
        c.markChanged(kBooksTable); // the movement feeds follow books notices
    }
    // Only a command with its own eventId can be the loan that other waiting rows point to, so a
    // command known just by its loanEventId stops here.
    if (!hasEventId)
        return;
    struct Pending {
        qint64 sequence;
        QString mutationId;
        std::optional<std::string> command;
    };
    // Read into a list first, because the loop below deletes from the same table. resolveConflict
    // has already deleted the refused row itself, so it does not turn up here.
    const auto rows = c.queryList(
        "SELECT sequence, mutation_id, command FROM sync_outbox WHERE uuid = ? AND kind = 'movement' "
        "ORDER BY sequence",
        [](Statement &s) {
            return Pending{s.int64(0), s.text(1),
                           s.isNull(2) ? std::nullopt : std::optional<std::string>(s.utf8(2))};
        },
        uuid);
    for (const Pending &row : rows) {
        if (!row.command)
            continue;
        const Json other = sync_store::decodeObject(*row.command, "outbox command");
        const Json *loan = jsonMember(other, "loanEventId");
        // With a refused eventId of "e1", a waiting movement whose loanEventId is "e1" is dropped,
        // while one that names "e2" stays. Its conflict goes too, since resolveConflict could not
        // settle a conflict without an outbox row.
        if (loan && jsonSame(*loan, *eventId)) {
            c.execute("DELETE FROM sync_outbox WHERE sequence = ?", row.sequence);
            c.execute("DELETE FROM sync_conflicts WHERE mutation_id = ?", row.mutationId);
            sync_store::queueChanged(c);
        }
    }
}

// Writes the rebuilt row. Only the columns whose values changed are set: an
// UPDATE that names an indexed column rewrites its index entries even when
// the value stays, and a reply rebuilds hundreds of copies in one transaction.
void writeChangedColumns(Connection &c, const Book &stored, const Book &rebuilt)
{
    // The two lists are compared by position, so toColumns must give the same columns in the same
    // order for both books.
    const ColumnValues before = stored.toColumns(false);
    const ColumnValues after = rebuilt.toColumns(false);
    // Validates the whole rebuilt row before any SQL is built, so a bad value in a server record
    // or patch stops the write.
    BooksTable::validateIntegrity(after, [&rebuilt] { return rebuilt.toString(); });
    std::string sql = "UPDATE books SET ";
    std::vector<SqlValue> values;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto &[name, value] = after[i];
        // The id is left out of the SET list; it comes from the stored row and picks the row to
        // update. If only dirty and updated_at differ, the statement sets those two and binds
        // three values.
        if (name == QLatin1String("id") || value == before[i].second)
            continue;
        if (!values.empty())
            sql += ", ";
        sql += name.toStdString() + " = ?"; // a column name of the table code, never outside text
        values.push_back(value);
    }
    // Without this return the statement would have an empty SET list, which is not valid SQL.
    if (values.empty())
        return;
    sql += " WHERE id = ?";
    // Must be added last, to match the final placeholder in the WHERE clause.
    values.emplace_back(stored.id);
    if (c.executeValues(sql, values) > 0)
        c.markChanged(kBooksTable);
}

} // namespace

namespace sync_store {

// Merges a server record into the copy's shadow. A revision passed by the caller wins over the one
// inside the record; entries of the changes list get none passed and must carry their own.
void canonical(Connection &c, const Json &record, std::optional<qint64> revision)
{
    const Json *uuid = jsonMember(record, "uuid");
    if (!revision) {
        if (const Json *own = jsonMember(record, "revision"))
            revision = jsonInteger(*own);
    }
    // Revision 0 is accepted. A missing or negative one throws, which in applyResponse undoes the
    // whole reply.
    if (!uuid || !uuid->is_string() || !revision || *revision < 0)
        throw FormatError(QStringLiteral("Invalid canonical identity/revision"));
    const QString copy = toQ(uuid->get<std::string>());

    std::optional<Shadow> stored = readShadow(c, copy);
    // An equal revision still goes through: with 7 stored, a record at 6 is ignored, while 7 and 8
    // are both laid over.
    if (stored && stored->revision > *revision)
        return; // an older record never overwrites a newer one

    // Starting from the stored record keeps the keys the new one does not mention, so a partial
    // record does not erase them.
    Json next = stored ? std::move(stored->record) : Json::object();
    layOver(next, record);
    // Set after the overlay, so the record's own revision key agrees with the revision column even
    // when the caller's number differs from the record's.
    next["revision"] = *revision;
    c.execute("INSERT INTO server_book_shadows(uuid, revision, record) VALUES(?, ?, ?) "
              "ON CONFLICT(uuid) DO UPDATE SET revision = excluded.revision, record = excluded.record",
              copy, *revision, dumpJson(next));
}

// Derives the row anew from the shadow and the outbox instead of editing it step by step, so
// callers only have to bring those two tables up to date first. Extension record and local state
// are updated along with it.
void materialize(Connection &c, const QString &uuid)
{
    std::optional<Shadow> shadow = readShadow(c, uuid);
    std::optional<Book> row = BooksTable::getByUuid(c, uuid);
    // Pending patches alone do not create a copy; there must be a shadow or a books row to build
    // on.
    if (!shadow && !row)
        return;

    // Every pending change of the copy, whatever its kind or state, laid over
    // the server copy in the order it was made.
    const std::vector<std::string> patches = c.queryList(
        "SELECT patch FROM sync_outbox WHERE uuid = ? ORDER BY sequence", [](Statement &s) { return s.utf8(0); },
        uuid);
    // With title "A" in the shadow and patches setting "B" and then "C", the merged title is "C".
    // Once both patches have left the outbox, the next rebuild shows the shadow's title again.
    Json merged = shadow ? std::move(shadow->record) : Json::object();
    for (const std::string &patch : patches)
        layOver(merged, decodeObject(patch, "outbox patch"));

    // A copy known only from the server first gets a minimal row, which is read back so that it
    // has an id and its stored defaults. The rest of the method then treats it like an existing
    // row.
    if (!row) {
        const Json *title = jsonMember(merged, "title");
        if (!title || !title->is_string())
            throw FormatError(QStringLiteral("Canonical new book lacks title"));
        BooksCompanion fields;
        fields.uuid = uuid;
        BooksTable::insertBook(c, BooksCompanion::insert(toQ(title->get<std::string>()), BookList::library,
                                                         false, fields));
        row = BooksTable::getByUuid(c, uuid);
    }

    // Starts from the current row, so fields that the merged record does not mention keep their
    // local values.
    Json map = row->toJson();
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (isBookColumnKey(it.key()))
            map[it.key()] = it.value();
    }
    // The record holds the state as a name, but Book's JSON takes the enum's index. This runs
    // after the loop so that the index replaces any name copied there. An unknown name, a null or
    // a non-text value throws instead of falling back to a default.
    if (const Json *state = jsonMember(merged, "ownershipState")) {
        const auto value = state->is_string()
                               ? enumFromName<OwnershipState>(toQ(state->get<std::string>()))
                               : std::nullopt;
        if (!value)
            throw FormatError(QStringLiteral("Invalid ownership state"));
        map["ownershipState"] = enumIndex(*value);
    }
    // The money form wins over a plain number in the same record.
    if (const Json *manual = jsonMember(merged, "manualValue")) {
        // A null clears the estimate, whereas an absent manualValue leaves it as the loop above
        // set it.
        if (manual->is_null())
            map["estimatedValue"] = nullptr;
        else if (manual->is_object())
            map["estimatedValue"] = dollarsOf(*manual);
        else
            throw TypeError(QStringLiteral("A manualValue must be an amount object or null."));
    }
    // The row stays dirty while any outbox row for the copy remains, blocked ones included.
    map["dirty"] = !patches.empty();

    Json extensions = Json::object();
    for (const char *key : extensionRecordKeys()) {
        // A key missing from the merged record is not passed on, so writeExtensions keeps its
        // stored value; a null is passed on as a value.
        if (const Json *value = jsonMember(merged, key))
            extensions[key] = *value;
    }
    writeExtensions(c, uuid, extensions);

    // Counts from the stored value, so the time rises even if the clock has gone back: with 1000
    // stored and a clock at 990 the result is 1001.
    map["updatedAt"] = nextUpdatedAt(row->updatedAt);
    const Book rebuilt = Book::fromJson(map);
    writeChangedColumns(c, *row, rebuilt);

    const std::optional<QString> canonicalIsbn = canonicalIsbn13(rebuilt.isbn);
    // The outer optional tells whether a local state row exists, the inner one whether its ISBN is
    // null. Folding them into one would send an existing row with a null ISBN to the INSERT below.
    std::optional<std::optional<QString>> storedIsbn;
    {
        Statement s = c.query("SELECT canonical_isbn FROM book_local_state WHERE uuid = ?", uuid);
        if (s.step())
            storedIsbn = s.optionalText(0);
    }
    // A first rebuild starts the local revision at 1; each later one adds 1, for example 4 to 5,
    // whether or not the ISBN changed.
    if (!storedIsbn)
        c.execute("INSERT INTO book_local_state(uuid, local_revision, canonical_isbn) VALUES(?, 1, ?)", uuid,
                  canonicalIsbn);
    else if (*storedIsbn == canonicalIsbn) // leaves the ISBN index alone
        c.execute("UPDATE book_local_state SET local_revision = local_revision + 1 WHERE uuid = ?", uuid);
    else
        c.execute("UPDATE book_local_state SET local_revision = local_revision + 1, canonical_isbn = ? "
                  "WHERE uuid = ?",
                  canonicalIsbn, uuid);
}

} // namespace sync_store

// The lists are handled in a fixed order: changes, acknowledgements, conflicts. A copy may appear
// in several of them, so entries only update shadows and outbox and note the uuid; the rebuild
// waits until the end.
void BookSyncStore::applyResponse(Connection &c, const Json &response)
{
    if (!response.is_object())
        throw TypeError(QStringLiteral("A sync reply must be a JSON object."));

    c.transaction([&] {
        // One rebuild per touched copy, in the order the copies were first touched.
        QList<QString> touched;
        QSet<QString> seen;
        const auto touch = [&](const QString &uuid) {
            if (!seen.contains(uuid)) {
                seen.insert(uuid);
                touched.append(uuid);
            }
        };

        for (const Json &entry : entriesOf(response, "changes")) {
            sync_store::canonical(c, entry);
            // canonical has already refused an entry without a text uuid, so at() finds one. The
            // copy is noted even when canonical ignored its record as older.
            touch(toQ(entry.at("uuid").get<std::string>()));
        }

        for (const Json &entry : entriesOf(response, "acknowledged")) {
            const QString uuid = requiredReplyText(entry, "uuid", "acknowledgement");
            const QString mutationId = requiredReplyText(entry, "mutationId", "acknowledgement");
            // The fields are checked before the outbox lookup, so a malformed acknowledgement
            // fails the reply even if its row is already gone.
            const qint64 revision = requiredRevision(entry, "acknowledgement");
            const Json *record = jsonMember(entry, "record");
            if (!record || !record->is_object())
                throw TypeError(QStringLiteral("The acknowledgement's record must be an object."));
            // Acknowledged before, or resolved meanwhile: nothing to do.
            if (!outboxRowExists(c, mutationId, uuid))
                continue;
            sync_store::canonical(c, recordFor(*record, uuid), revision);
            // Must happen before the rebuild, or the confirmed patch would be laid over the
            // server's record again and keep the copy dirty. If rows 5 and 6 wait and 5 is
            // acknowledged at revision 9, row 5 goes and row 6, unless frozen, gets base revision
            // 9.
            c.execute("DELETE FROM sync_outbox WHERE mutation_id = ? AND uuid = ?", mutationId, uuid);
            rebaseOpenRows(c, uuid, revision, dumpJson(*record));
            sync_store::queueChanged(c);
            touch(uuid);
        }

        for (const Json &entry : entriesOf(response, "conflicts")) {
            const QString uuid = requiredReplyText(entry, "uuid", "conflict");
            const QString mutationId = requiredReplyText(entry, "mutationId", "conflict");
            const Json *record = jsonMember(entry, "record");
            const bool hasRecord = record && record->is_object();
            // The revision is required only together with a record. An entry without one may
            // report that the server has no such copy, which resolveConflict recognises by
            // revision 0.
            const std::optional<qint64> revision =
                hasRecord ? std::optional<qint64>(requiredRevision(entry, "conflict")) : std::nullopt;

            std::string patch, baseRecord;
            {
                Statement row = c.query("SELECT patch, base_record FROM sync_outbox WHERE mutation_id = ? AND uuid = ?",
                                        mutationId, uuid);
                // No outbox row means the change was acknowledged or resolved earlier, so no
                // conflict is recorded for it.
                if (!row.step())
                    continue;
                patch = row.utf8(0);
                baseRecord = row.utf8(1);
            }
            // Keeps the server's entry whole, since resolveConflict reads its record and revision
            // again, and adds the local patch and its base so both sides can be compared from the
            // payload alone.
            Json payload = entry;
            payload["localPatch"] = sync_store::decodeObject(patch, "outbox patch");
            payload["baseRecord"] = sync_store::decodeObject(baseRecord, "outbox base record");
            if (hasRecord)
                sync_store::canonical(c, recordFor(*record, uuid), revision);
            // A conflict reported again replaces the old one and moves to the end.
            c.execute("INSERT OR REPLACE INTO sync_conflicts(mutation_id, uuid, payload) VALUES(?, ?, ?)",
                      mutationId, uuid, dumpJson(payload));
            // Blocked, not deleted: the row keeps the user's change, and resolveConflict looks
            // only for rows with this flag.
            c.execute("UPDATE sync_outbox SET blocked = 1 WHERE mutation_id = ?", mutationId);
            sync_store::queueChanged(c);
            touch(uuid);
        }

        // Runs after all three lists, so each rebuild sees the final shadow and exactly the
        // patches that still wait.
        for (const QString &uuid : touched)
            sync_store::materialize(c, uuid);

        // The feed position only moves forward.
        if (const Json *next = jsonMember(response, "nextCursor")) {
            // A value that is not an integer is skipped without an error. With 40 stored, 39 is
            // ignored and 40 or 45 is written. The write shares the transaction with the changes,
            // so a failed reply does not move the cursor past them.
            const std::optional<qint64> value = jsonInteger(*next);
            const QString key = QStringLiteral("bookCursor");
            if (value && *value >= cursor(c, key))
                setCursor(c, key, *value);
        }
    });
}

// Settles one blocked change. `revision` is the server revision the decision was based on, and
// keepLocal chooses between queueing the local change again and giving it up. All checks that can
// refuse the choice come before the first delete.
void BookSyncStore::resolveConflict(Connection &c, const QString &mutationId, qint64 revision, bool keepLocal)
{
    c.transaction([&] {
        struct Row {
            qint64 sequence;
            QString uuid;
            std::string patch;
            QString kind;
            std::optional<std::string> command;
        };
        std::optional<Row> row;
        {
            Statement s = c.query("SELECT sequence, uuid, patch, kind, command FROM sync_outbox "
                                  "WHERE mutation_id = ? AND blocked = 1",
                                  mutationId);
            if (s.step())
                row = Row{s.int64(0), s.text(1), s.utf8(2), s.text(3),
                          s.isNull(4) ? std::nullopt : std::optional<std::string>(s.utf8(4))};
        }
        if (!row)
            throw StateError(QStringLiteral("This conflict has already been resolved."));
        const QString &uuid = row->uuid;

        Json payload = Json::object();
        // Without a stored payload the object stays empty, which makes serverMissing false, and
        // the shadow alone decides the current revision.
        if (auto stored = c.queryText("SELECT payload FROM sync_conflicts WHERE mutation_id = ?", mutationId))
            payload = sync_store::decodeObject(toStd(*stored), "conflict payload");
        const Json *record = jsonMember(payload, "record");
        const Json *payloadRevision = jsonMember(payload, "revision");
        // Needs both signs: no record and an explicit revision of 0. A payload without a revision
        // does not count as a missing server copy.
        const bool serverMissing = (!record || record->is_null()) && payloadRevision &&
                                   jsonInteger(*payloadRevision) == std::optional<qint64>(0);

        const std::optional<sync_store::Shadow> shadow = sync_store::readShadow(c, uuid);
        const std::optional<qint64> current =
            serverMissing ? std::optional<qint64>(0)
                          : (shadow ? std::optional<qint64>(shadow->revision) : std::nullopt);
        // If the decision was made on revision 7 and a later reply has moved the shadow to 8, it
        // is refused. With no shadow and no missing-copy report, current is empty and equals no
        // revision, so that is refused as well.
        if (current != std::optional<qint64>(revision))
            throw StateError(QStringLiteral("The server copy changed. Review the latest version."));

        Json patch = sync_store::decodeObject(row->patch, "outbox patch");
        QString kind = row->kind;
        std::optional<Json> command;
        if (row->command) {
            const auto decoded = tryParseJson(*row->command);
            if (!decoded)
                throw FormatError(QStringLiteral("The stored outbox command is not valid JSON."));
            // A stored JSON null counts as no command, just like a NULL column.
            if (!decoded->is_null())
                command = *decoded;
        }

        if (keepLocal && serverMissing) {
            const std::optional<Book> book = BooksTable::getByUuid(c, uuid);
            if (!book)
                throw StateError(QStringLiteral("The local copy is missing."));
            // The blocked row is still in the table at this point, so a conflict over a movement
            // counts itself and is refused here too.
            const bool movementPending =
                c.queryInt64("SELECT 1 FROM sync_outbox WHERE uuid = ? AND kind = 'movement' LIMIT 1", uuid)
                    .has_value();
            if (book->ownershipState == OwnershipState::loaned || movementPending)
                throw StateError(QStringLiteral(
                    "This server copy is missing and its loan or pending movements must be recovered together. "
                    "Create a full backup, restore it as a recovered library, then import this copy. Your draft "
                    "is retained."));
            // The server has no copy any more: send the whole copy as new.
            const Json state = details(c, uuid);
            // The old patch covered only the changed fields, so it is replaced by all synced keys
            // that details returns. The row becomes a plain book change without a command,
            // whatever kind it was.
            patch = Json::object();
            for (const QString &key : syncedKeys()) {
                const std::string k = toStd(key);
                if (const Json *value = jsonMember(state, k.c_str()))
                    patch[k] = *value;
            }
            kind = QStringLiteral("book");
            command.reset();
        }

        // Has to go before the insert below, which uses the same sequence number again.
        c.execute("DELETE FROM sync_outbox WHERE sequence = ?", row->sequence);
        c.execute("DELETE FROM sync_conflicts WHERE mutation_id = ?", mutationId);
        sync_store::queueChanged(c);

        if (keepLocal) {
            // Same sequence: the change stays at the head of the copy's queue.
            const std::string base = serverMissing || !shadow ? std::string("{}") : dumpJson(shadow->record);
            // The new mutation id keeps a late reply to the old one from matching this row.
            // Unfrozen and unblocked, it waits as an ordinary change based on the confirmed
            // revision; for a missing server copy that is revision 0 with an empty base record.
            c.execute("INSERT INTO sync_outbox(sequence, mutation_id, uuid, base_revision, patch, base_record, "
                      "frozen, blocked, kind, command) VALUES(?, ?, ?, ?, ?, ?, 0, 0, ?, ?)",
                      row->sequence, uuidV4(), uuid, revision, dumpJson(patch), base, kind,
                      command ? std::optional<std::string>(dumpJson(*command)) : std::nullopt);
        } else if (serverMissing) {
            // The server no longer has the copy: it goes here too, with
            // everything that was waiting to be sent for it.
            c.execute("DELETE FROM sync_outbox WHERE uuid = ?", uuid);
            c.execute("DELETE FROM sync_conflicts WHERE uuid = ?", uuid);
            c.execute("DELETE FROM server_book_shadows WHERE uuid = ?", uuid);
            // The books row stays in the table, marked as deleted and no longer dirty.
            if (c.execute("UPDATE books SET deleted = 1, dirty = 0, updated_at = updated_at + 1 WHERE uuid = ?",
                          uuid) > 0)
                c.markChanged(kBooksTable);
            // Shadow and outbox rows are gone, so there is nothing to rebuild from. This leaves
            // only the lambda.
            return;
        } else {
            // The refused patch is already deleted; the copy's other unfrozen changes stay queued
            // and now rest on the server version just accepted.
            rebaseOpenRows(c, uuid, revision, shadow ? dumpJson(shadow->record) : std::string("{}"));
            if (kind == QLatin1String("movement") && command && command->is_object())
                undoRefusedMovement(c, uuid, *command);
        }
        // With keepLocal the reinserted patch is laid over the shadow again; otherwise the
        // server's values show through wherever no other pending patch covers them.
        sync_store::materialize(c, uuid);
    });
}

SyncQueueState BookSyncStore::queueState(Connection &c)
{
    // A blocked change counts on both sides: three outbox rows, one of them in conflict, give
    // pending 3 and conflicts 1.
    Statement s = c.query("SELECT (SELECT count(*) FROM sync_outbox), (SELECT count(*) FROM sync_conflicts)");
    SyncQueueState state;
    if (s.step()) {
        state.pending = s.int64(0);
        state.conflicts = s.int64(1);
    }
    return state;
}

// Returns the payloads as applyResponse stored them, earliest report first. One payload that does
// not decode to an object makes the whole call throw.
QList<Json> BookSyncStore::conflicts(Connection &c)
{
    QList<Json> out;
    Statement s = c.query("SELECT payload FROM sync_conflicts ORDER BY rowid");
    while (s.step())
        out.append(sync_store::decodeObject(s.utf8(0), "conflict payload"));
    return out;
}

} // namespace veltrane
