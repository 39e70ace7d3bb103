/*
 * Reads the notification inbox and row counts from the library database, each as a single read or
 * as a watch that repeats it. The static forms taking a Connection do the reading, and the member
 * forms hand them to the database as jobs, so inbox and watchInbox give the same page for the same
 * data. The watches follow books although the inbox lives in notification_inbox, so a writer of
 * that table must mark books as changed for a watch to run again.
 */
#include "data/feeds/native_feed_service.h"

#include "util/errors.h"
#include "util/json.h"

#include <algorithm>

namespace veltrane {

// An empty clock is stored as it is; watchReminders falls back to the system time when it finds
// none.
NativeFeedService::NativeFeedService(std::shared_ptr<AppDatabase> database, Clock now)
    : m_database(std::move(database)), m_now(std::move(now))
{
}

WatchStream<int> NativeFeedService::changes() const
{
    return m_database->watch<int>({QString::fromLatin1(BooksTable::tableName)}, [](Connection &c) {
        c.queryInt64("SELECT 1 AS tick");
        return 1;
    });
}

QFuture<qint64> NativeFeedService::count(std::string sql, std::vector<SqlValue> values) const
{
    return m_database->run([sql = std::move(sql), values = std::move(values)](Connection &c) {
        return count(c, sql, values);
    });
}

qint64 NativeFeedService::count(Connection &c, std::string_view sql, const std::vector<SqlValue> &values)
{
    Statement s = c.queryValues(sql, values);
    if (!s.step())
        throw StateError(QStringLiteral("The count query returned no row."));
    const int n = s.requireColumn("n");
    if (s.type(n) != SqlType::integer)
        throw TypeError(QStringLiteral("The count query's n is no integer."));
    // Copied out before the next step, which moves the statement off this row.
    const qint64 result = s.int64(n);
    if (s.step())
        throw StateError(QStringLiteral("The count query returned more than one row."));
    return result;
}

int InboxPage::lastPage(qint64 total)
{
    // 50 notifications give 49 / 50 = 0 and 51 give 50 / 50 = 1, so a full last page opens no
    // empty one after it.
    return total < 2 ? 0 : int((total - 1) / pageSize);
}

QFuture<InboxPage> NativeFeedService::inbox(int page) const
{
    return m_database->transaction([page](Connection &c) { return inbox(c, page); });
}

InboxPage NativeFeedService::inbox(Connection &c, int page)
{
    return c.transaction([&] {
        InboxPage out;
        {
            // One pass over the records for both counts; absent and JSON null
            // read times both extract as SQL NULL.
            Statement s = c.query("SELECT count(*), count(*) FILTER (WHERE record ->> '$.readAt' IS NULL) "
                                  "FROM notification_inbox");
            s.step();
            out.total = s.int64(0);
            out.unread = s.int64(1);
        }
        // The limit depends on the count, so the count is read first, in the same transaction as
        // the rows. With 120 stored, lastPage is 2: a request for page 7 becomes page 2 and skips
        // 100 rows.
        out.page = std::clamp(page, 0, InboxPage::lastPage(out.total));
        Statement rows = c.query("SELECT record FROM notification_inbox ORDER BY revision DESC, id "
                                 "LIMIT ? OFFSET ?",
                                 InboxPage::pageSize, qint64(out.page) * InboxPage::pageSize);
        while (rows.step()) {
            const std::optional<Json> record = tryParseJson(rows.utf8(0));
            if (!record)
                throw FormatError(QStringLiteral("A stored notification is not valid JSON."));
            if (!record->is_object())
                throw TypeError(QStringLiteral("A stored notification is not a JSON object."));
            out.items.append(AppNotification(*record));
        }
        return out;
    });
}

WatchStream<InboxPage> NativeFeedService::watchInbox(int page) const
{
    return m_database->watch<InboxPage>({QString::fromLatin1(BooksTable::tableName)},
                                        [page](Connection &c) { return inbox(c, page); });
}

std::shared_ptr<NativeFeedService> NativeFeedServiceProvider::read(const std::shared_ptr<AppDatabase> &database)
{
    // A null database drops the held service and gives null; the next call enters here again
    // because m_service is empty. The held service owns its database, so this provider lets go of
    // an old one when read is called with another.
    if (!m_service || m_database.lock() != database) {
        m_database = database;
        m_service = database ? std::make_shared<NativeFeedService>(database) : nullptr;
    }
    return m_service;
}

} // namespace veltrane
