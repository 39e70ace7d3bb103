/*
 * Stores the notification pages a server sends and tracks what still has to be reported back to
 * it. Two flags on each row drive the reporting: markRead raises read_pending,
 * pendingAcknowledgements lists rows with persisted_ack 0 or read_pending 1, and acknowledged
 * settles them so that the next batch gets past them. The static forms do the work on the caller's
 * connection, and the members of the same names run them as database jobs. persistPage and
 * markRead also mark books as changed, which is what makes the inbox watches read again.
 */
#include "data/feeds/notification_service.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/outbox/book_sync_store.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <limits>
#include <optional>

namespace veltrane {

namespace {

const QString kCursor = QStringLiteral("notificationCursor");

// The JSON library can hold an integer as unsigned 64 bit, and 9223372036854775808 would turn
// negative in a later get<qint64>(). Such a value is refused here, as is a number with a fraction
// part such as 5.0.
bool isInboxInteger(const Json &value)
{
    if (!value.is_number_integer())
        return false;
    return !value.is_number_unsigned()
        || value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max());
}

bool isTextValue(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool isInboxInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && isInboxInteger(*it);
}

// Absent or null: not read here or on the server.
bool hasReadAt(const Json &record)
{
    const auto it = record.find("readAt");
    return it != record.end() && !it->is_null();
}

[[noreturn]] void invalidRecord()
{
    throw FormatError(NotificationService::invalidRecordMessage());
}

// persistPage calls this before it takes id and revision out with at() and get(), which would
// otherwise raise the JSON library's own exceptions instead of FormatError.
void validate(const Json &record)
{
    if (!record.is_object() || !isTextValue(record, "id") || !isInboxInteger(record, "revision")
        || !isInboxInteger(record, "createdAt") || !isTextValue(record, "type"))
        invalidRecord();
}

QString booksTable()
{
    return QString::fromLatin1(BooksTable::tableName);
}

} // namespace

// An empty clock is replaced here, so markRead can call m_now without a check.
NotificationService::NotificationService(std::shared_ptr<AppDatabase> database, Clock now)
    : m_database(std::move(database)), m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTime(); }))
{
}

QString NotificationService::invalidRecordMessage()
{
    return QStringLiteral("Invalid notification record.");
}

QString NotificationService::missingMessage()
{
    return QStringLiteral("This inbox update is no longer available.");
}

void NotificationService::persistPage(Connection &c, const Json &page)
{
    if (!page.is_object())
        invalidRecord();
    c.transaction([&page](Connection &c) {
        const auto list = page.find("notifications");
        // A missing or null list counts as a page without notifications, and its cursor is still
        // taken over. Any other value that is no array refuses the whole page.
        if (list != page.end() && !list->is_null()) {
            if (!list->is_array())
                invalidRecord();
            for (const Json &received : *list) {
                validate(received);
                const QString id = toQ(received.at("id").get<std::string>());
                const qint64 revision = received.at("revision").get<qint64>();

                Json record = received;
                {
                    Statement stored = c.query("SELECT revision, record FROM notification_inbox WHERE id = ?", id);
                    if (stored.step()) {
                        // Strictly older only: with revision 7 stored, a received 6 is skipped and
                        // the loop goes on to the next record, while another 7 rewrites the row.
                        if (revision < stored.int64(0))
                            continue;
                        // A local read mark outlives a newer revision unless the
                        // server sends a read time of its own. A stored record
                        // that no longer decodes has none to keep and is replaced.
                        if (!hasReadAt(record)) {
                            const std::optional<Json> old = tryParseJson(stored.utf8(1));
                            if (old && old->is_object() && hasReadAt(*old))
                                record["readAt"] = (*old)["readAt"];
                        }
                    }
                }
                // The update names just revision and record, so a row already stored keeps
                // persisted_ack and read_pending. Replacing the whole row instead would lose a
                // read mark that is still owed to the server.
                c.execute("INSERT INTO notification_inbox(id, revision, record) VALUES(?, ?, ?) "
                          "ON CONFLICT(id) DO UPDATE SET revision = excluded.revision, record = excluded.record",
                          id, revision, dumpJsonQ(record));
            }
        }

        const auto next = page.find("nextCursor");
        if (next != page.end() && isInboxInteger(*next)) {
            const qint64 cursor = next->get<qint64>();
            // The cursor does not move back: with 40 stored, a reply carrying 35 leaves 40. It is
            // written in the same transaction as the records, so a page that fails to store cannot
            // advance it.
            if (cursor >= BookSyncStore::cursor(c, kCursor))
                BookSyncStore::setCursor(c, kCursor, cursor);
        }
        c.markChanged(booksTable());
    });
}

PendingAcknowledgements NotificationService::pendingAcknowledgements(Connection &c)
{
    PendingAcknowledgements out;
    // The limit counts rows, not ids. A row that owes both marks goes into both lists, so 100 rows
    // can give up to 200 entries. Rows beyond the batch come up once acknowledged has settled the
    // earlier ones.
    Statement s = c.query("SELECT id, persisted_ack, read_pending FROM notification_inbox "
                          "WHERE persisted_ack = 0 OR read_pending = 1 ORDER BY revision, id LIMIT ?",
                          acknowledgementBatch);
    while (s.step()) {
        const QString id = s.text(0);
        if (s.int64(1) == 0)
            out.ids << id;
        if (s.int64(2) == 1)
            out.readIds << id;
    }
    return out;
}

void NotificationService::acknowledged(Connection &c, const QStringList &ids, const QStringList &readIds)
{
    // No change of books is announced, because the inbox page is built from the records and their
    // revisions and shows neither flag. An id that is not stored updates no row and raises
    // nothing.
    c.transaction([&] {
        for (const QString &id : ids)
            c.execute("UPDATE notification_inbox SET persisted_ack = 1 WHERE id = ?", id);
        for (const QString &id : readIds)
            c.execute("UPDATE notification_inbox SET read_pending = 0 WHERE id = ?", id);
    });
}

void NotificationService::markRead(Connection &c, const QString &id, qint64 nowMs)
{
    c.transaction([&] {
        const std::optional<QString> stored = c.queryText("SELECT record FROM notification_inbox WHERE id = ?", id);
        if (!stored)
            throw StateError(missingMessage());
        const std::optional<Json> decoded = tryParseJson(*stored);
        if (!decoded)
            throw FormatError(QStringLiteral("A stored notification is not valid JSON."));
        if (!decoded->is_object())
            throw TypeError(QStringLiteral("A stored notification is not a JSON object."));
        // Already read: nothing changes and no second read mark is sent.
        if (hasReadAt(*decoded))
            return;
        Json record = *decoded;
        record["readAt"] = nowMs;
        // The read time and the owed read mark are set by one statement, so neither exists without
        // the other. The revision column is left alone, so persistPage goes on comparing with the
        // revision the server sent.
        c.execute("UPDATE notification_inbox SET record = ?, read_pending = 1 WHERE id = ?", dumpJsonQ(record), id);
        c.markChanged(booksTable());
    });
}

QCoro::Task<> NotificationService::persistPage(Json page)
{
    return toTask(m_database->transaction(
        [page = std::move(page)](Connection &c) { NotificationService::persistPage(c, page); }));
}

QCoro::Task<PendingAcknowledgements> NotificationService::pendingAcknowledgements()
{
    return toTask(m_database->run([](Connection &c) { return NotificationService::pendingAcknowledgements(c); }));
}

QCoro::Task<> NotificationService::acknowledged(QStringList ids, QStringList readIds)
{
    return toTask(m_database->transaction(
        [ids = std::move(ids), readIds = std::move(readIds)](Connection &c) {
            NotificationService::acknowledged(c, ids, readIds);
        }));
}

QCoro::Task<> NotificationService::markRead(QString id)
{
    // The clock is read at the call, not inside the job, so time spent waiting for the database
    // does not shift the read time.
    const qint64 now = m_now().toMSecsSinceEpoch();
    return toTask(m_database->transaction(
        [id = std::move(id), now](Connection &c) { NotificationService::markRead(c, id, now); }));
}

} // namespace veltrane
