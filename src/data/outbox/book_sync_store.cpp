// The outbox side of BookSyncStore: local state, enqueue, extension records,
// merged details, cursors and freezeNext, plus the asynchronous wrappers.

#include "data/outbox/book_sync_store.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/models/book.h"
#include "data/models/isbn.h"
#include "data/models/money.h"
#include "data/outbox/book_sync_store_internal.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDateTime>

#include <array>
#include <cstring>
#include <limits>

namespace veltrane {

namespace {

// Changes to the outbox and the extension records are announced under this name, since the watches
// that show them are keyed on books.
const QString kBookRows = QStringLiteral("books");

// The sizes of these arrays are written by hand. A list shorter than its size would still compile
// and leave null pointers at the end, which containsKey would then read as text.
constexpr std::array<const char *, 29> kSyncedKeys{
    "shelfName",  "physicalLocation", "tags",          "remoteCover",      "isbn",
    "title",      "authors",          "description",   "publisher",        "publishedDate",
    "pageCount",  "categories",       "coverUrl",      "series",           "seriesIndex",
    "targetPrice", "estimatedValue",  "ownershipState", "acquiredAt",      "readingStartedAt",
    "readingFinishedAt", "list",      "status",        "rating",           "notes",
    "deleted",    "manualValue",      "format",        "targetCurrency"};

// The synced keys that are books columns.
constexpr std::array<const char *, 22> kBookColumnKeys{
    "isbn",       "title",       "authors",        "description", "publisher",
    "publishedDate", "pageCount", "categories",    "coverUrl",    "series",
    "seriesIndex", "targetPrice", "estimatedValue", "ownershipState", "acquiredAt",
    "readingStartedAt", "readingFinishedAt", "list", "status",   "rating",
    "notes",      "deleted"};

// "valuation" and "canonicalIsbn13" are kept in the extension record but are not synced keys, so
// isSyncedKey refuses them.
constexpr std::array<const char *, 8> kExtensionRecordKeys{
    "shelfName", "physicalLocation", "tags", "remoteCover",
    "format",    "targetCurrency",   "valuation", "canonicalIsbn13"};

// string_view compares the characters, not the pointers, so keys from any source match.
template <std::size_t N>
bool containsKey(const std::array<const char *, N> &keys, std::string_view key)
{
    for (const char *k : keys) {
        if (key == k)
            return true;
    }
    return false;
}

// Writes the form that decodeNameList reads back from protected_fields.
std::string dumpNames(const QStringList &names)
{
    Json list = Json::array();
    for (const QString &name : names)
        list.push_back(toStd(name));
    return dumpJson(list);
}

// A new outbox row's base: the server copy the change is made against.
struct Base {
    // Revision 0 with an empty record stands for a copy that has no server copy yet.
    qint64 revision = 0;
    std::string record = "{}";
};

Base currentBase(Connection &c, const QString &uuid)
{
    // Taken at the moment of the enqueue; a later server copy does not alter the base stored in a
    // row.
    Base base;
    if (auto shadow = sync_store::readShadow(c, uuid)) {
        base.revision = shadow->revision;
        base.record = dumpJson(shadow->record);
    }
    return base;
}

// Strict decimal integer: an optional minus sign and ASCII digits only.
std::optional<qint64> parseDecimal(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    const bool negative = text.at(0) == QLatin1Char('-');
    if (negative)
        i = 1;
    // A lone minus sign has no digits and is refused.
    if (i >= text.size())
        return std::nullopt;
    quint64 value = 0;
    // A negative number may reach one further than a positive one: 9223372036854775808 against
    // 9223372036854775807.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (; i < text.size(); ++i) {
        const char16_t ch = text.at(i).unicode();
        if (ch < u'0' || ch > u'9')
            return std::nullopt;
        const quint64 digit = ch - u'0';
        // Tests before multiplying, so `value` cannot overflow. For a positive number with value
        // 922337203685477580, the digit 7 gives a bound of 922337203685477580 and passes; the
        // digit 8 gives 922337203685477579 and is refused.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // The smallest qint64 has no positive counterpart, so it is returned directly and not by
    // negation.
    if (negative)
        return value == limit ? std::numeric_limits<qint64>::min() : -qint64(value);
    return qint64(value);
}

} // namespace

// --- shared pieces -------------------------------------------------------------

namespace sync_store {

// Text that does not parse is a FormatError and JSON of another kind a TypeError. `what` names the
// stored value in the message, so it should read well after "The stored".
Json decodeObject(const std::string &text, const char *what)
{
    auto value = tryParseJson(text);
    if (!value)
        throw FormatError(QStringLiteral("The stored %1 is not valid JSON.").arg(QLatin1String(what)));
    if (!value->is_object())
        throw TypeError(QStringLiteral("The stored %1 is not a JSON object.").arg(QLatin1String(what)));
    return std::move(*value);
}

QStringList decodeNameList(const std::string &text, const char *what)
{
    auto value = tryParseJson(text);
    if (!value)
        throw FormatError(QStringLiteral("The stored %1 is not valid JSON.").arg(QLatin1String(what)));
    if (!value->is_array())
        throw TypeError(QStringLiteral("The stored %1 is not a list of names.").arg(QLatin1String(what)));
    QStringList out;
    out.reserve(qsizetype(value->size()));
    for (const Json &item : *value) {
        if (!item.is_string())
            throw TypeError(QStringLiteral("The stored %1 is not a list of names.").arg(QLatin1String(what)));
        const QString name = toQ(item.get<std::string>());
        // A repeated name is dropped and the first one keeps its place, so the list can be used as
        // a set.
        if (!out.contains(name))
            out << name;
    }
    return out;
}

std::optional<Shadow> readShadow(Connection &c, const QString &uuid)
{
    Statement s = c.query("SELECT revision, record FROM server_book_shadows WHERE uuid = ?", uuid);
    // nullopt stands for a copy without a server copy. A damaged record throws instead, so it is
    // not mistaken for a new copy and given base revision 0.
    if (!s.step())
        return std::nullopt;
    Shadow shadow;
    shadow.revision = s.int64(0);
    shadow.record = decodeObject(s.utf8(1), "server copy");
    return shadow;
}

void queueChanged(Connection &c)
{
    // Called after each outbox write so that watchers of books look at the pending changes again.
    c.markChanged(kBookRows);
}

// A shallow overlay: each key in `over` replaces the whole value, and a null replaces it too.
// {"tags":["a","b"]} under {"tags":["c"]} ends as ["c"], not as three tags. Keys absent from
// `over` stay.
void layOver(Json &into, const Json &over)
{
    for (auto it = over.begin(); it != over.end(); ++it)
        into[it.key()] = it.value();
}

// A missing key, a null and a value of another type all give nullopt; an empty text is returned as
// text.
std::optional<QString> textAt(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQ(it->get<std::string>());
}

// Takes a pointer so that an absent key can be passed as null. Two absent ISBNs both give nullopt
// and so compare as equal in mergedDetails.
std::optional<QString> canonicalOf(const Json *isbn)
{
    if (!isbn || !isbn->is_string())
        return std::nullopt;
    return canonicalIsbn13(toQ(isbn->get<std::string>()));
}

qint64 nextUpdatedAt(qint64 stored)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The result is always later than the stored time, even when the clock stands still or was set
    // back. With stored 1000, a clock at 5000 gives 5000 and a clock at 1000 gives 1001; with
    // stored 9000 and a clock at 5000 it is 9001.
    return stored < now ? now : stored + 1;
}

bool isBookColumnKey(std::string_view key) { return containsKey(kBookColumnKeys, key); }

const std::array<const char *, 8> &extensionRecordKeys() { return kExtensionRecordKeys; }

void writeExtensions(Connection &c, const QString &uuid, const Json &values)
{
    // The inner scope ends the read statement before the same row is written.
    std::optional<std::string> stored;
    {
        Statement s = c.query("SELECT record FROM book_extensions WHERE uuid = ?", uuid);
        if (s.step())
            stored = s.utf8(0);
    }
    Json record = stored ? decodeObject(*stored, "extension record") : Json::object();
    // Keys that `values` does not name keep their stored value, so a caller can pass just what
    // changed.
    layOver(record, values);
    const std::string text = dumpJson(record);
    // Every reply rebuilds its copies; most leave the record as it was, and
    // rewriting it anyway would only cost journal pages.
    if (stored && *stored == text)
        return;
    // A copy without a record gets one even when `values` is empty; it then holds the empty
    // object.
    if (stored)
        c.execute("UPDATE book_extensions SET record = ? WHERE uuid = ?", text, uuid);
    else
        c.execute("INSERT INTO book_extensions(uuid, record) VALUES(?, ?)", uuid, text);
    // Shelf filters and the book page read the extension record through
    // watches keyed on books.
    c.markChanged(kBookRows);
}

} // namespace sync_store

// --- keys --------------------------------------------------------------------------

const QStringList &BookSyncStore::syncedKeys()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const QStringList keys = [] {
        QStringList out;
        for (const char *k : kSyncedKeys)
            out << QString::fromLatin1(k);
        return out;
    }();
    return keys;
}

bool BookSyncStore::isSyncedKey(const QString &key) { return containsKey(kSyncedKeys, toStd(key)); }

BookSyncStore::BookSyncStore(AppDatabase &database) : m_db(&database) {}

// --- synchronous forms ----------------------------------------------------------------

namespace {

// The patch as the outbox carries it: the amount as money; the plain
// number never leaves.
Json outboxChange(const Json &patch)
{
    Json change = patch;
    // An estimatedValue of 12.5 leaves as "manualValue" in the form of Money::toJson, and a null
    // leaves as a null "manualValue". A patch without the key passes through unchanged.
    if (const auto it = change.find("estimatedValue"); it != change.end()) {
        Json manual;
        if (it->is_null())
            manual = nullptr;
        else if (it->is_number())
            manual = Money::fromLegacy(it->get<double>()).toJson();
        else
            throw TypeError(QStringLiteral("The patch's estimatedValue must be a number or null."));
        // Erasing ends the life of `it`, so the money value has to be built before this line.
        change.erase(it);
        change["manualValue"] = std::move(manual);
    }
    return change;
}

// The first insert starts local_revision at 1 and each later use adds one. original_isbn keeps the
// first ISBN that was not null, while canonical_isbn follows the current one: after a change from
// X to Y the original is still X. The name list is replaced as a whole, so the caller passes the
// complete one.
constexpr const char *kLocalStateUpsert =
    "INSERT INTO book_local_state(uuid, local_revision, canonical_isbn, original_isbn, "
    "protected_fields) VALUES(?1, 1, ?2, ?3, ?4) ON CONFLICT(uuid) DO UPDATE SET "
    "local_revision = book_local_state.local_revision + 1, "
    "canonical_isbn = excluded.canonical_isbn, "
    "original_isbn = COALESCE(book_local_state.original_isbn, excluded.original_isbn), "
    "protected_fields = excluded.protected_fields";

} // namespace

void BookSyncStore::enqueueNewCopy(Connection &c, const Book &row)
{
    // Meant for a uuid the outbox does not know yet: unlike enqueue, this neither looks for an
    // open row to merge into nor reads the server copy. It also resets the protected names to an
    // empty list.
    const Json change = outboxChange(wire(row));
    c.execute(kLocalStateUpsert, row.uuid, canonicalIsbn13(row.isbn), row.isbn, std::string("[]"));
    // A copy without a server copy: the base is revision 0 and the empty
    // record, as currentBase() gives it.
    c.execute("INSERT INTO sync_outbox(mutation_id, uuid, base_revision, patch, base_record) "
              "VALUES(?, ?, ?, ?, ?)",
              uuidV4(), row.uuid, qint64(0), dumpJson(change), std::string(Base().record));
    sync_store::queueChanged(c);
}

void BookSyncStore::enqueue(Connection &c, const QString &uuid, const Json &patch, bool protect)
{
    // Leaves before the local state is touched, so an empty patch does not raise local_revision.
    if (patch.is_null() || (patch.is_object() && patch.empty()))
        return;
    if (!patch.is_object())
        throw ArgumentError(QStringLiteral("A patch must be a JSON object."));

    // Converted before the first write, so an estimatedValue of the wrong type is refused with
    // nothing changed.
    Json change = outboxChange(patch);

    // The ISBN for the local state comes from the books row, not from the patch. A caller that
    // changes it has to write the row first, or the local state records the old one.
    std::optional<QString> isbn;
    {
        Statement book = c.query("SELECT isbn FROM books WHERE uuid = ?", uuid);
        if (!book.step())
            throw StateError(QStringLiteral("Book no longer exists."));
        isbn = book.optionalText(0);
    }

    // The stored names are read even without `protect`, because the upsert below replaces the list
    // and would otherwise clear it.
    QStringList names = protectedFields(c, uuid);
    if (protect) {
        // Goes over the converted change, so an edited estimatedValue is protected under the name
        // "manualValue".
        for (auto it = change.begin(); it != change.end(); ++it) {
            const QString key = toQ(it.key());
            if (!names.contains(key))
                names << key;
        }
    }
    c.execute(kLocalStateUpsert, uuid, canonicalIsbn13(isbn), isbn, dumpNames(names));

    // Just the newest row is considered. Merging into an older one would move this change ahead of
    // whatever was queued after it.
    Statement newest = c.query("SELECT sequence, kind, frozen, blocked, patch FROM sync_outbox "
                               "WHERE uuid = ? ORDER BY sequence DESC LIMIT 1",
                               uuid);
    // A frozen row has been handed out by freezeNext under its mutation id, so its patch must stay
    // as it was given out; a blocked row and a movement are left alone too. If row 5 is frozen and
    // row 6 open, the change joins row 6; if row 6 is a movement, it becomes a new row.
    if (newest.step() && newest.text(1) == QLatin1String("book") && newest.int64(2) == 0 &&
        newest.int64(3) == 0) {
        const qint64 sequence = newest.int64(0);
        Json merged = sync_store::decodeObject(newest.utf8(4), "outbox patch");
        // The patch has been decoded by now, so the read can end before the same table is updated.
        newest.reset();
        // The later edit wins key by key: title "A" and rating 3, followed by title "B", leave
        // title "B" and rating 3. The row keeps its mutation id and its base.
        sync_store::layOver(merged, change);
        c.execute("UPDATE sync_outbox SET patch = ? WHERE sequence = ?", dumpJson(merged), sequence);
        sync_store::queueChanged(c);
        return;
    }
    newest.reset();

    // A new row is based on the server copy as it is stored now, not on the rows still waiting
    // ahead of it.
    const Base base = currentBase(c, uuid);
    c.execute("INSERT INTO sync_outbox(mutation_id, uuid, base_revision, patch, base_record) "
              "VALUES(?, ?, ?, ?, ?)",
              uuidV4(), uuid, base.revision, dumpJson(change), base.record);
    sync_store::queueChanged(c);
}

void BookSyncStore::enqueueCommand(Connection &c, const QString &uuid, const Json &command, const Json &patch)
{
    if (!command.is_object())
        throw ArgumentError(QStringLiteral("An ownership command must be a JSON object."));
    // An empty patch is accepted here, unlike in enqueue, because the command is itself something
    // to send.
    if (!patch.is_object())
        throw ArgumentError(QStringLiteral("A patch must be a JSON object."));
    const Base base = currentBase(c, uuid);
    // A command gets a row of its own and is not merged. Its kind also keeps later patches from
    // joining it, so edits made after the movement stay behind it in the queue. The local state is
    // not touched.
    c.execute("INSERT INTO sync_outbox(mutation_id, uuid, base_revision, patch, base_record, kind, command) "
              "VALUES(?, ?, ?, ?, ?, 'movement', ?)",
              uuidV4(), uuid, base.revision, dumpJson(patch), base.record, dumpJson(command));
    sync_store::queueChanged(c);
}

void BookSyncStore::protectFields(Connection &c, const QString &uuid, const QStringList &names)
{
    // Names are added to the stored ones and none are taken away.
    QStringList set = protectedFields(c, uuid);
    bool grew = false;
    for (const QString &name : names) {
        if (!set.contains(name)) {
            set << name;
            grew = true;
        }
    }
    if (!grew)
        return;
    // Just the names are written, so protecting a field of a known copy leaves its local_revision
    // and ISBNs alone.
    c.execute("INSERT INTO book_local_state(uuid, protected_fields) VALUES(?, ?) "
              "ON CONFLICT(uuid) DO UPDATE SET protected_fields = excluded.protected_fields",
              uuid, dumpNames(set));
}

QStringList BookSyncStore::protectedFields(Connection &c, const QString &uuid)
{
    Statement s = c.query("SELECT protected_fields FROM book_local_state WHERE uuid = ?", uuid);
    // A copy without local state has no protected fields; this is no error.
    if (!s.step())
        return {};
    return sync_store::decodeNameList(s.utf8(0), "protected fields");
}

Json BookSyncStore::wire(const Book &book)
{
    const Json row = book.toJson();
    Json out = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
        // Lets through just the synced columns, so other members of the row's JSON, such as local
        // ones, do not reach the outbox or the details map.
        if (containsKey(kBookColumnKeys, it.key()))
            out[it.key()] = it.value();
    }
    out["ownershipState"] = toStd(enumName(book.ownershipState));
    // The amount is added as money, or as null when the book has none, so a cleared amount also
    // overrides the server's value in mergedDetails.
    out["manualValue"] = book.estimatedValue ? Money::fromLegacy(*book.estimatedValue).toJson() : Json(nullptr);
    return out;
}

Json BookSyncStore::details(Connection &c, const QString &uuid)
{
    const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
    // A missing row is not an error: the map is then built from the server copy and the extension
    // record alone. Callers that need a live copy have to check the row themselves.
    return mergedDetails(c, uuid, row ? &*row : nullptr);
}

Json BookSyncStore::details(Connection &c, const Book &row)
{
    // Uses the row as passed in and does not read it again, so values not yet saved show up in the
    // map.
    return mergedDetails(c, row.uuid, &row);
}

Json BookSyncStore::mergedDetails(Connection &c, const QString &uuid, const Book *row)
{
    const std::optional<sync_store::Shadow> shadow = sync_store::readShadow(c, uuid);
    std::optional<Json> extensions;
    if (auto stored = c.queryText("SELECT record FROM book_extensions WHERE uuid = ?", uuid))
        extensions = sync_store::decodeObject(toStd(*stored), "extension record");

    // Later layers win: the server copy, then the extension record, then the books row. A
    // shelfName "A" from the server under "B" in the extension record gives "B", and a null in the
    // row hides the server's value for that key.
    Json merged = Json::object();
    if (shadow)
        sync_store::layOver(merged, shadow->record);
    if (extensions)
        sync_store::layOver(merged, *extensions);
    if (row)
        sync_store::layOver(merged, wire(*row));

    const auto valuation = merged.find("valuation");
    // Without a server copy there is no edition to compare with, so a valuation from the extension
    // record stays as it is.
    if (!shadow || valuation == merged.end() || !valuation->is_object())
        return merged;

    // A valuation belongs to the edition the server valued; once the copy
    // names another ISBN or binding it no longer applies.
    const Json &server = shadow->record;
    const auto serverIsbn = server.find("isbn");
    const auto localIsbn = merged.find("isbn");
    const bool sameIsbn =
        sync_store::canonicalOf(serverIsbn == server.end() ? nullptr : &*serverIsbn) ==
        sync_store::canonicalOf(localIsbn == merged.end() ? nullptr : &*localIsbn);
    const auto serverFormat = server.find("format");
    const auto localFormat = merged.find("format");
    const Json none = nullptr;
    // An absent format counts as null, so a key missing on one side and null on the other is no
    // change of binding.
    const bool sameFormat = jsonSame(serverFormat == server.end() ? none : *serverFormat,
                                     localFormat == merged.end() ? none : *localFormat);
    if (sameIsbn && sameFormat)
        return merged;

    // Three members are overwritten and the others kept. This happens in the returned map alone,
    // so the stored valuation applies again once the ISBN and format match the server's.
    Json changed = *valuation;
    changed["status"] = "unavailable";
    changed["reason"] = "edition_changed";
    changed["automatic"] = nullptr;
    merged["valuation"] = std::move(changed);
    return merged;
}

void BookSyncStore::updateExtensions(Connection &c, const QString &uuid, const Json &values)
{
    // Null is accepted and treated as an empty set of values.
    if (!values.is_null() && !values.is_object())
        throw ArgumentError(QStringLiteral("Extension values must be a JSON object."));
    sync_store::writeExtensions(c, uuid, values.is_null() ? Json::object() : values);
}

qint64 BookSyncStore::cursor(Connection &c, const QString &key)
{
    const auto stored = c.queryText("SELECT value FROM scope_sync_state WHERE key = ?", key);
    // A position that was not stored yet reads as 0, the same as a stored 0.
    if (!stored)
        return 0;
    const auto value = parseDecimal(*stored);
    // Damaged text throws, so that the caller does not silently start again from 0.
    if (!value)
        throw FormatError(QStringLiteral("The sync position \"%1\" is not a whole number.").arg(key));
    return *value;
}

void BookSyncStore::setCursor(Connection &c, const QString &key, qint64 value)
{
    // A cursor that stays where it was is not written again: a transaction
    // that changes no page commits without touching the disk, and every pass
    // ends with several cursors that did not move.
    c.execute("INSERT INTO scope_sync_state(key, value) VALUES(?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE value IS NOT excluded.value",
              key, QString::number(value));
}

QList<Json> BookSyncStore::freezeNext(Connection &c)
{
    // Choosing the rows and freezing them share one transaction, so no enqueue can merge into a
    // row after it was read for sending.
    return c.transaction([&] {
        struct Row {
            qint64 sequence;
            QString uuid;
            QString mutationId;
            qint64 baseRevision;
            std::string patch;
            bool movement;
            std::optional<std::string> command;
        };
        // The head of each copy's queue, unless it is blocked: a blocked row
        // still counts as the older row, so the copy yields nothing.
        const auto rows = c.queryList(
            "SELECT o.sequence, o.uuid, o.mutation_id, o.base_revision, o.patch, o.kind, o.command "
            "FROM sync_outbox o WHERE o.blocked = 0 AND NOT EXISTS (SELECT 1 FROM sync_outbox p "
            "WHERE p.uuid = o.uuid AND p.sequence < o.sequence) ORDER BY o.sequence LIMIT 100",
            [](Statement &s) {
                // There is no test on `frozen`, so a row handed out before and still queued comes
                // back with the same mutation id and patch. If copy A has rows 1 and 4, and copy B
                // a blocked row 2 and an open row 3, just row 1 is returned: row 4 waits behind
                // row 1 and row 3 behind row 2.
                return Row{s.int64(0),
                           s.text(1),
                           s.text(2),
                           s.int64(3),
                           s.utf8(4),
                           s.text(5) == QLatin1String("movement"),
                           s.isNull(6) ? std::nullopt : std::optional<std::string>(s.utf8(6))};
            });
        QList<Json> out;
        out.reserve(qsizetype(rows.size()));
        for (const Row &row : rows) {
            // From here on enqueue starts a new row for this copy instead of changing this one.
            c.execute("UPDATE sync_outbox SET frozen = 1 WHERE sequence = ?", row.sequence);
            Json change = Json::object();
            change["uuid"] = toStd(row.uuid);
            change["mutationId"] = toStd(row.mutationId);
            change["baseRevision"] = row.baseRevision;
            // A damaged patch throws and rolls back the freeze marks of the whole batch.
            change["patch"] = sync_store::decodeObject(row.patch, "outbox patch");
            // The "command" key is present just on movements; a plain change goes out without it.
            if (row.movement)
                change["command"] = sync_store::decodeObject(row.command.value_or(std::string()), "outbox command");
            out.append(std::move(change));
        }
        return out;
    });
}

// --- asynchronous forms -------------------------------------------------------------
// Each runs the synchronous form as one job. The wrappers are plain functions
// that hand the job over at once and return a task awaiting its future
// (toTask): only values cross to the worker, and the store object may go away
// meanwhile.

QCoro::Task<> BookSyncStore::enqueue(QString uuid, Json patch, bool protect)
{
    // Run as a transaction because the synchronous form writes the local state and the outbox in
    // separate statements and opens none itself. A failure between them would otherwise leave a
    // raised local_revision with no queued change.
    return toTask(m_db->transaction([uuid = std::move(uuid), patch = std::move(patch), protect](Connection &c) {
        BookSyncStore::enqueue(c, uuid, patch, protect);
    }));
}

QCoro::Task<> BookSyncStore::enqueueCommand(QString uuid, Json command, Json patch)
{
    // The transaction keeps the base read from the server copy and the new outbox row together.
    return toTask(m_db->transaction(
        [uuid = std::move(uuid), command = std::move(command), patch = std::move(patch)](Connection &c) {
            BookSyncStore::enqueueCommand(c, uuid, command, patch);
        }));
}

QCoro::Task<> BookSyncStore::protectFields(QString uuid, QStringList names)
{
    // The names are read, extended and written back, so the transaction keeps another writer's
    // names from being lost in between.
    return toTask(m_db->transaction([uuid = std::move(uuid), names = std::move(names)](Connection &c) {
        BookSyncStore::protectFields(c, uuid, names);
    }));
}

QCoro::Task<QStringList> BookSyncStore::protectedFields(QString uuid)
{
    return toTask(
        m_db->run([uuid = std::move(uuid)](Connection &c) { return BookSyncStore::protectedFields(c, uuid); }));
}

QCoro::Task<Json> BookSyncStore::details(QString uuid)
{
    // Several reads but no write, so this goes through run like the other plain reads.
    return toTask(m_db->run([uuid = std::move(uuid)](Connection &c) { return BookSyncStore::details(c, uuid); }));
}

QCoro::Task<> BookSyncStore::updateExtensions(QString uuid, Json values)
{
    // The record is read, merged and rewritten as a whole, which needs one transaction for the
    // same reason as protectFields.
    return toTask(m_db->transaction([uuid = std::move(uuid), values = std::move(values)](Connection &c) {
        BookSyncStore::updateExtensions(c, uuid, values);
    }));
}

QCoro::Task<qint64> BookSyncStore::cursor(QString key)
{
    return toTask(m_db->run([key = std::move(key)](Connection &c) { return BookSyncStore::cursor(c, key); }));
}

QCoro::Task<> BookSyncStore::setCursor(QString key, qint64 value)
{
    // A single statement is atomic by itself, so no transaction is asked for.
    return toTask(
        m_db->run([key = std::move(key), value](Connection &c) { BookSyncStore::setCursor(c, key, value); }));
}

QCoro::Task<QList<Json>> BookSyncStore::freezeNext()
{
    // Needs no transaction here because the synchronous form opens its own.
    return toTask(m_db->run([](Connection &c) { return BookSyncStore::freezeNext(c); }));
}

QCoro::Task<> BookSyncStore::applyResponse(Json response)
{
    return toTask(m_db->run(
        [response = std::move(response)](Connection &c) { BookSyncStore::applyResponse(c, response); }));
}

QCoro::Task<> BookSyncStore::resolveConflict(QString mutationId, qint64 revision, bool keepLocal)
{
    return toTask(m_db->run([mutationId = std::move(mutationId), revision, keepLocal](Connection &c) {
        BookSyncStore::resolveConflict(c, mutationId, revision, keepLocal);
    }));
}

QCoro::Task<QList<Json>> BookSyncStore::conflicts()
{
    return toTask(m_db->run([](Connection &c) { return BookSyncStore::conflicts(c); }));
}

} // namespace veltrane
