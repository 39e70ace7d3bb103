/*
 * Records what a bulk organize action changed on each copy and can put the old values back. begin
 * opens a receipt and returns its id; alreadyCaptured and capture then run for a copy inside the
 * transaction that changes it, and add an entry under the record's "copies". history lists
 * receipts with entries still open, inspect compares one receipt's recorded values with the
 * present ones, and _process writes the old values back through BookRepository::applyPatch. Two
 * flags in the stored JSON steer all of this: "done" on an entry and "finished" on the record.
 * Equality goes through same, so capture, preview and undo agree on what counts as a change.
 */
#include "data/organization/organization_undo_service.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/interface_check.h"
#include "data/db/schema.h"
#include "data/organization/organization_service.h"
#include "data/outbox/book_sync_store.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/errors.h"


#include <chrono>

namespace veltrane {

namespace {

// A missing key, a stored null and a map that is no object all come back as null, so callers
// cannot tell them apart and need not check first.
Json memberValue(const Json &map, const std::string &key)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : *it;
}

// Strict on type: a missing flag, a null or the text "true" counts as false, so an entry with a
// malformed "done" is still treated as open.
bool isTrue(const Json &map, const char *key)
{
    const Json value = memberValue(map, key);
    return value.is_boolean() && value.get<bool>();
}

// The "copies" object of a record; a record without one has no copies.
const Json &copiesOf(const Json &record)
{
    // Static because the function returns a reference, which must outlive the call.
    static const Json none = Json::object();
    const auto it = record.find("copies");
    return it != record.end() && it->is_object() ? *it : none;
}

// The result may point into `entry`, so the entry has to outlive it. An entry of the wrong shape
// gives the shared empty object, and loops over it simply do nothing.
const Json &fieldsOf(const Json &entry)
{
    static const Json none = Json::object();
    if (!entry.is_object())
        return none;
    const auto it = entry.find("fields");
    return it != entry.end() && it->is_object() ? *it : none;
}

QDateTime fromMicros(qint64 micros)
{
    // The division drops the part below a millisecond: 1500999 microseconds become 1500 ms.
    return QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC);
}

// These must stay the keys that _liveValues reads. A key named here but not read there would look
// absent in the undo run and be compared as null.
bool isOrganizationKey(const std::string &key)
{
    return key == "shelfName" || key == "physicalLocation" || key == "tags";
}

// The current values of a live copy for the keys of `fields`, or nullopt
// when the copy is missing or removed. A record our own capture wrote names
// only the organization keys, which the lean read serves.
std::optional<Json> currentValues(Connection &c, const QString &uuid, const Json &fields)
{
    // One other key among the fields, say "title", sends the whole copy to the full details map.
    // An entry without fields stays on the lean read.
    bool lean = true;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        lean = lean && isOrganizationKey(it.key());
    if (lean)
        return OrganizationUndoService::_liveValues(c, uuid);
    const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
    // The removal test has to come before details: that map is still built from the server copy
    // and the extension record when the books row is deleted, and would pass for a live copy.
    if (!row || row->deleted)
        return std::nullopt;
    return BookSyncStore::details(c, uuid);
}

qint64 nowMicros()
{
    // Wall clock time, because the value is stored and ordered against receipts from earlier runs
    // of the program.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The four numbers may add up to more than the copies handled: a copy with one restored and one
// skipped field is counted under both.
QString OrganizationUndoResult::description() const
{
    // "copies" stays plural for 1 too: the line reads as a tally.
    return QStringLiteral("%1 copies restored; %2 unchanged; %3 with skipped fields; %4 failed.")
        .arg(restored)
        .arg(unchanged)
        .arg(skipped)
        .arg(failed);
}

// An empty clock is allowed; the asynchronous begin then falls back to the system time.
OrganizationUndoService::OrganizationUndoService(AppDatabase &database, Clock nowMicros)
    : m_db(&database), m_now(std::move(nowMicros))
{
}

QString OrganizationUndoService::receiptEndedMessage()
{
    return QStringLiteral("This organization operation has ended. Create a new preview.");
}

// Makes different spellings of "nothing" equal. A shelfName going from null to the empty text is
// null on both sides, so capture records no change for it.
Json OrganizationUndoService::canonical(const QString &key, const Json &value)
{
    if (key == u"tags")
        return value.is_null() ? Json::array() : value;
    if (value.is_string() && value.get_ref<const std::string &>().empty())
        return nullptr;
    return value;
}

bool OrganizationUndoService::same(const QString &key, const Json &a, const Json &b)
{
    // Comparing texts makes list order count: the tags ["a","b"] and ["b","a"] differ, so a mere
    // reordering is a change that can be undone.
    return dumpJson(canonical(key, a)) == dumpJson(canonical(key, b));
}

// An entry captured without any changed field is not eligible, though its "done" is still false:
// it marks the copy as handled and leaves nothing to restore.
bool OrganizationUndoService::_eligible(const Json &copyEntry)
{
    return !isTrue(copyEntry, "done") && !fieldsOf(copyEntry).empty();
}

std::optional<Json> OrganizationUndoService::_liveValues(Connection &c, const QString &uuid)
{
    // A copy's details are its server copy with its extension record laid
    // over it and then its books row, which carries none of these keys. The
    // undo run needs only these three keys of each copy, so it reads them
    // here instead of building the whole details map per copy.
    Statement s = c.query("SELECT b.deleted,"
                          " e.record->'$.shelfName', e.record->'$.physicalLocation', e.record->'$.tags',"
                          " s.record->'$.shelfName', s.record->'$.physicalLocation', s.record->'$.tags'"
                          " FROM books b LEFT JOIN book_extensions e ON e.uuid=b.uuid"
                          " LEFT JOIN server_book_shadows s ON s.uuid=b.uuid WHERE b.uuid=?",
                          uuid);
    // The left joins keep the books row even when the copy has no extension record or server copy,
    // so no row here means that the copy itself is missing.
    if (!s.step() || s.int64(0) != 0)
        return std::nullopt;
    static constexpr const char *keys[] = {"shelfName", "physicalLocation", "tags"};
    Json values = Json::object();
    for (int i = 0; i < 3; ++i) {
        // Tries the extension record first and the server copy second; for i = 1 these are columns
        // 2 and 5. The -> operator yields SQL NULL for an absent key but the text null for a
        // stored JSON null. A null in the extension record therefore stops the search and hides
        // the server's value, just as it does when details lays one record over the other.
        for (const int column : {1 + i, 4 + i}) {
            if (s.isNull(column))
                continue;
            // A failure here is thrown inside the copy's savepoint in _process, so it counts that
            // copy as failed and does not end the run.
            std::optional<Json> value = tryParseJson(s.utf8(column));
            if (!value)
                throw FormatError(QStringLiteral("The stored extension record is not valid JSON."));
            values[keys[i]] = std::move(*value);
            break;
        }
    }
    return values;
}

// --- table and record access ---------------------------------------------------

void OrganizationUndoService::_ensure(Connection &c)
{
    // Runs ahead of nearly every access, so the statement must accept a table that already exists.
    c.execute(Schema::organizationReceiptsTable);
}

std::optional<Json> OrganizationUndoService::_read(Connection &c, const QString &receiptId)
{
    _ensure(c);
    // No row gives nullopt, while an unreadable record throws: callers can treat a dropped receipt
    // as ended without hiding damage.
    const std::optional<QString> text = c.queryText("SELECT record FROM organization_receipts WHERE id=?", receiptId);
    if (!text)
        return std::nullopt;
    std::optional<Json> record = tryParseJson(*text);
    if (!record || !record->is_object())
        throw FormatError(QStringLiteral("The organization receipt is damaged."));
    return record;
}

void OrganizationUndoService::_write(Connection &c, const QString &receiptId, const Json &record)
{
    // An id without a row would pass unnoticed here. Both callers have read the receipt just
    // before in the same transaction.
    c.execute("UPDATE organization_receipts SET record=? WHERE id=?", dumpJsonQ(record), receiptId);
}

// --- synchronous forms ---------------------------------------------------------

OrganizationReceipt OrganizationUndoService::begin(Connection &c, qint64 nowMicros)
{
    return c.transaction([&] {
        _ensure(c);
        const QString id = uuidV4();
        Json record = Json::object();
        record["copies"] = Json::object();
        record["finished"] = false;
        // The values go in by position, so their order must match the table's columns: id,
        // created_at, record.
        c.execute("INSERT INTO organization_receipts VALUES(?,?,?)", id, nowMicros, dumpJsonQ(record));
        // Pruning after the insert counts the new receipt too: with 20 stored, the insert makes 21
        // and the oldest one goes. The literal 20 has to agree with retainedReceipts and with the
        // limit in history.
        c.execute("DELETE FROM organization_receipts WHERE id NOT IN (SELECT id FROM organization_receipts "
                  "ORDER BY created_at DESC,id DESC LIMIT 20)");
        return OrganizationReceipt{id};
    });
}

bool OrganizationUndoService::alreadyCaptured(Connection &c, const QString &receiptId, const QString &uuid)
{
    // Asked once per copy of a bulk run: SQLite's JSON reader looks the copy
    // up without decoding the whole record, which grows with every copy.
    _ensure(c);
    // The parameters are numbered because the copy's uuid appears in the text before the receipt's
    // id. A record without "finished" makes the first column NULL, which reads as 0 and so as
    // open.
    Statement s = c.query("SELECT json_type(record,'$.finished')='true',"
                          " EXISTS(SELECT 1 FROM json_each(organization_receipts.record,'$.copies') WHERE key=?2)"
                          " FROM organization_receipts WHERE id=?1",
                          receiptId, uuid);
    // No row means that the receipt was pruned or never existed. It raises the same error as a
    // finished one, so the caller's change is not written without a receipt to undo it.
    if (!s.step() || s.int64(0) != 0)
        throw StateError(receiptEndedMessage());
    return s.int64(1) != 0;
}

void OrganizationUndoService::capture(Connection &c, const QString &receiptId, const QString &uuid,
                                      const Json &details, const Json &changes)
{
    // Keeps just the fields that really change. With shelfName "A" and no tags before, the changes
    // shelfName "B" and tags [] give one field, before "A" and after "B"; absent tags already
    // equal the empty list.
    Json fields = Json::object();
    if (changes.is_object()) {
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            const QString key = toQ(it.key());
            const Json before = memberValue(details, it.key());
            if (same(key, before, it.value()))
                continue;
            Json field = Json::object();
            // "before" is later handed to applyPatch as it stands, so its canonical form decides
            // what an undo writes: null for an empty text, [] for absent tags.
            field["before"] = canonical(key, before);
            field["after"] = canonical(key, it.value());
            field["status"] = "pending";
            fields[it.key()] = std::move(field);
        }
    }

    Json entry = Json::object();
    entry["fields"] = std::move(fields);
    entry["done"] = false;
    // Title and number are copied into the entry so that inspect can still name the copy after its
    // row is gone.
    if (const std::optional<Book> row = BooksTable::getByUuid(c, uuid)) {
        entry["title"] = toStd(row->title);
        entry["copyNumber"] = row->id;
    }

    // The entry goes in by SQLite's json_set, which keeps the record's order
    // (a new copy last, a replaced one in its place) without decoding and
    // re-encoding the whole record here for every copy. A JSON path cannot
    // name a key holding a double quote; such a copy takes the long way.
    if (!uuid.contains(QLatin1Char('"'))) {
        _ensure(c);
        // The quotes make the uuid one literal key, so characters such as a dot or hyphen are not
        // read as path syntax.
        const QString path = QStringLiteral("$.copies.\"") + uuid + QLatin1Char('"');
        // json(?2) inserts the entry as an object; the bare text would be stored as a JSON string.
        // Zero changed rows means that the receipt is gone. Whether it is already finished is not
        // tested here but in alreadyCaptured, which therefore has to be asked first.
        if (c.execute("UPDATE organization_receipts SET record=json_set(record,?1,json(?2)) WHERE id=?3", path,
                      dumpJsonQ(entry), receiptId) == 0)
            throw StateError(receiptEndedMessage());
        return;
    }
    std::optional<Json> record = _read(c, receiptId);
    if (!record)
        throw StateError(receiptEndedMessage());
    // operator[] creates a missing "copies" as null, so this one test covers both an absent and a
    // wrongly typed member.
    if (!(*record)["copies"].is_object())
        (*record)["copies"] = Json::object();
    (*record)["copies"][toStd(uuid)] = std::move(entry);
    _write(c, receiptId, *record);
}

QList<OrganizationHistory> OrganizationUndoService::history(Connection &c)
{
    return c.transaction([&] {
        _ensure(c);
        QList<OrganizationHistory> out;
        Statement s = c.query(
            "SELECT id,created_at,record FROM organization_receipts ORDER BY created_at DESC,id DESC LIMIT 20");
        while (s.step()) {
            const std::optional<Json> record = tryParseJson(s.text(2));
            // A damaged record cannot be undone; the others still can.
            if (!record || !record->is_object() || isTrue(*record, "finished"))
                continue;
            int open = 0;
            for (const Json &entry : copiesOf(*record))
                open += _eligible(entry) ? 1 : 0;
            // Being unfinished is not enough to be listed: a receipt whose copies all needed no
            // change has no open entry and is left out.
            if (open > 0)
                out.append(OrganizationHistory{s.text(0), fromMicros(s.int64(1)), open});
        }
        return out;
    });
}

OrganizationInspectionPage OrganizationUndoService::inspect(Connection &c, const QString &receiptId, int offset)
{
    if (offset < 0)
        throw ArgumentError(QStringLiteral("Invalid inspection page."));
    return c.transaction([&] {
        OrganizationInspectionPage page;
        const std::optional<Json> record = _read(c, receiptId);
        // The page goes back without createdAt, which is how a caller tells an unknown receipt
        // from one that holds no copies.
        if (!record)
            return page;
        if (const auto created = c.queryInt64("SELECT created_at FROM organization_receipts WHERE id=?", receiptId))
            page.createdAt = fromMicros(*created);

        // Counts only copies with fields, so offsets do not shift for copies that needed no
        // change.
        int position = 0;
        for (auto it = copiesOf(*record).begin(); it != copiesOf(*record).end(); ++it) {
            const Json &entry = it.value();
            const Json &fields = fieldsOf(entry);
            if (fields.empty())
                continue;
            ++page.copyCount;
            // The loop goes on after the page is full because copyCount covers the whole receipt.
            // With 45 such copies and offset 20, positions 0 to 19 are passed over, 20 to 39 fill
            // the page and the last five are just counted.
            if (position++ < offset || page.copies.size() >= pageSize)
                continue;

            const QString uuid = toQ(it.key());
            const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
            const bool missing = !row || row->deleted;
            // A removed copy's values are still read so that they can be shown; `missing` alone
            // keeps its fields from being called restorable.
            const Json current = row ? BookSyncStore::details(c, uuid) : Json::object();
            const bool done = isTrue(entry, "done");

            OrganizationCopyInspection copy;
            copy.uuid = uuid;
            // The title recorded with the change goes before the row's present one, so a later
            // rename does not alter how the receipt reads.
            const Json title = memberValue(entry, "title");
            copy.title = title.is_string() ? toQ(title.get<std::string>())
                : row                      ? row->title
                                           : QStringLiteral("Copy ") + uuid;
            const Json number = memberValue(entry, "copyNumber");
            if (number.is_number_integer())
                copy.copyNumber = number.get<qint64>();
            else if (row)
                copy.copyNumber = row->id;

            for (auto f = fields.begin(); f != fields.end(); ++f) {
                const QString key = toQ(f.key());
                const Json &field = f.value();
                const Json after = memberValue(field, "after");
                const Json now = memberValue(current, f.key());
                // The same test as in _process, so the preview foretells the run as long as
                // nothing is edited in between.
                const bool matches = !missing && same(key, now, after);
                OrganizationFieldInspection inspection;
                inspection.key = key;
                // After a run the present value says nothing about what the undo did, so a done
                // entry shows the status stored by _process.
                if (done) {
                    const Json status = memberValue(field, "status");
                    inspection.status = status.is_string() ? toQ(status.get<std::string>()) : QString();
                } else {
                    inspection.status = matches ? QStringLiteral("restorable") : QStringLiteral("skipped");
                }
                inspection.note = done      ? QStringLiteral("This field was already reviewed.")
                    : missing               ? QStringLiteral("This copy was removed or is missing.")
                    : matches               ? QStringLiteral("Still matches the applied change.")
                                            : QStringLiteral("A later edit changed this field.");
                inspection.before = memberValue(field, "before");
                inspection.applied = after;
                inspection.current = now;
                copy.fields.append(std::move(inspection));
            }
            page.copies.append(std::move(copy));
        }
        return page;
    });
}

OrganizationUndoResult OrganizationUndoService::_process(Connection &c, const QString &receiptId,
                                                         const ActiveCheck &isActive)
{
    return _process(c, receiptId, isActive, isActive);
}

OrganizationUndoResult OrganizationUndoService::_process(Connection &c, const QString &receiptId,
                                                         const ActiveCheck &beforeEachCopy,
                                                         const ActiveCheck &beforeWrite)
{
    return c.transaction([&] {
        OrganizationUndoResult result;
        std::optional<Json> record = _read(c, receiptId);
        // An unknown or finished receipt gives all zeros, so a second run after a complete one
        // changes nothing.
        if (!record || isTrue(*record, "finished"))
            return result;
        if (!(*record)["copies"].is_object())
            (*record)["copies"] = Json::object();

        for (auto it = (*record)["copies"].begin(); it != (*record)["copies"].end(); ++it) {
            // Stands outside the try block below. Inside it, the error would be counted as a
            // failed copy and the run would go on.
            if (beforeEachCopy && !beforeEachCopy())
                throw StateError(OrganizationService::activeLibraryChangedMessage());
            Json &entry = it.value();
            // Entries done in an earlier run are passed over, so a repeated run takes up just the
            // copies that failed before.
            if (!entry.is_object() || isTrue(entry, "done"))
                continue;

            const QString uuid = toQ(it.key());
            // Declared outside the savepoint because the counts and the field statuses below still
            // need them.
            Json restore = Json::object();
            bool skipped = false;
            try {
                // The copy's own savepoint: a failure half-way through its
                // write (row, extension record, outbox) takes all of it back,
                // and the copies before and after it stand.
                c.savepoint([&] {
                    const Json &fields = fieldsOf(entry);
                    const std::optional<Json> current = currentValues(c, uuid, fields);
                    for (auto f = fields.begin(); f != fields.end(); ++f) {
                        const QString key = toQ(f.key());
                        // Take before "A" and after "B": a copy that now holds "B" gets "A" back,
                        // and one that now holds "C" keeps it and counts as skipped. With no
                        // current values, for a removed copy, every field is skipped.
                        if (current && same(key, memberValue(*current, f.key()), memberValue(f.value(), "after")))
                            restore[f.key()] = memberValue(f.value(), "before");
                        else
                            skipped = true;
                    }
                    if (!restore.empty())
                        BookRepository::applyPatch(c, uuid, restore);
                });
            } catch (const std::exception &) {
                // The entry keeps "done" false, so the copy stays open for another run.
                ++result.failed;
                continue;
            }

            if (!restore.empty())
                ++result.restored;
            if (skipped)
                ++result.skipped;
            // Reached by an entry without fields, where there was nothing to restore or skip.
            if (restore.empty() && !skipped)
                ++result.unchanged;
            if (entry["fields"].is_object()) {
                for (auto f = entry["fields"].begin(); f != entry["fields"].end(); ++f) {
                    // Both outcomes are stored per field, so inspect can report them once the
                    // entry is done.
                    if (f.value().is_object())
                        f.value()["status"] = restore.contains(f.key()) ? "restored" : "conflicted";
                }
            }
            entry["done"] = true;
        }

        // Asked after the last copy because the library may have changed during the run. Throwing
        // here leaves the outer transaction and takes back the copies already restored.
        if (beforeWrite && !beforeWrite())
            throw StateError(OrganizationService::activeLibraryChangedMessage());
        (*record)["finished"] = result.failed == 0;
        // "finished" stays false after any failure, so history goes on listing the receipt until
        // the failed copies are dealt with.
        _write(c, receiptId, *record);
        return result;
    });
}

// --- asynchronous forms ----------------------------------------------------------

QCoro::Task<OrganizationReceipt> OrganizationUndoService::begin()
{
    // The time is taken when begin is called, not when the job gets its turn.
    const qint64 now = m_now ? m_now() : nowMicros();
    // The lambda captures nothing and gets its values as arguments, so the job does not touch this
    // object on the connection's thread.
    const auto job = [](Connection &c, qint64 now) { return begin(c, now); };
    QCoro::Task<OrganizationReceipt> task = toTask(m_db->run(job, now));
    co_return co_await std::move(task);
}

QCoro::Task<QList<OrganizationHistory>> OrganizationUndoService::history()
{
    const auto job = [](Connection &c) { return history(c); };
    return toTask(m_db->run(job));
}

QCoro::Task<OrganizationInspectionPage> OrganizationUndoService::inspect(QString receiptId, int offset)
{
    // Refuses a bad offset before a job is queued. The error reaches the caller through the
    // awaited task.
    if (offset < 0)
        throw ArgumentError(QStringLiteral("Invalid inspection page."));
    const auto job = [](Connection &c, const QString &receiptId, int offset) { return inspect(c, receiptId, offset); };
    QCoro::Task<OrganizationInspectionPage> task = toTask(m_db->run(job, std::move(receiptId), offset));
    co_return co_await std::move(task);
}

QCoro::Task<OrganizationUndoResult> OrganizationUndoService::_process(QString receiptId, ActiveCheck isActive)
{
    // Before each copy the check only stops the run early; the fresh answer
    // before the record is written decides, and a false one at any point
    // rolls the whole run back. So the copies need not wait for the
    // interface thread one by one.
    const InterfaceCheck check(*m_db, std::move(isActive));
    const auto job = [](Connection &c, const QString &receiptId, const ActiveCheck &beforeEachCopy,
                        const ActiveCheck &beforeWrite) { return _process(c, receiptId, beforeEachCopy, beforeWrite); };
    // early() supplies the check that does not wait and function() the one that does; swapped,
    // every copy would wait and the final answer could be stale.
    QCoro::Task<OrganizationUndoResult> task =
        toTask(m_db->run(job, std::move(receiptId), check.early(), check.function()));
    co_return co_await std::move(task);
}

} // namespace veltrane
