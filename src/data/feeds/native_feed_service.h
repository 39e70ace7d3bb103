#pragma once

// The core of the read side over the library database on which the inbox,
// tracking and reminder feeds are built: a change signal and a row count.

#include "data/db/app_database.h"
#include "data/feeds/inbox_page.h"
#include "data/feeds/reminder_candidates.h"
#include "data/feeds/tracking_page.h"
#include "data/models/sql_value.h"

#include <QDateTime>
#include <QFuture>

#include <functional>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class NativeFeedService {
public:
    using Clock = std::function<QDateTime()>;

    // `now` gives the time the reminder watch compares due days with; the
    // system's when not given. It is called on the database's worker.
    explicit NativeFeedService(std::shared_ptr<AppDatabase> database, Clock now = {});

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }

    // Emits 1 when listened to and again after every committed change of
    // books. Every feed turns each signal into a fresh read of its own; the
    // writers of the side tables that feeds show announce a change of books.
    WatchStream<int> changes() const;

    // Runs one SQL text that yields a single row with an integer column n and
    // gives that integer; `values` are bound to its parameters. No row or
    // more than one row raises StateError, a non-integer n TypeError.
    QFuture<qint64> count(std::string sql, std::vector<SqlValue> values = {}) const;
    static qint64 count(Connection &c, std::string_view sql, const std::vector<SqlValue> &values = {});

    // --- The notification inbox ---------------------------------------------------
    // One page of the inbox, read in one transaction; a page index outside
    // 0 ... last page shows the nearest page. A stored record that does not
    // decode as a JSON object fails the read (FormatError, TypeError).
    QFuture<InboxPage> inbox(int page) const;
    static InboxPage inbox(Connection &c, int page);
    // inbox(page), read again after every committed change of books, one run
    // after another in the order of the notices.
    WatchStream<InboxPage> watchInbox(int page) const;

    // --- Shelf tracking -------------------------------------------------------
    // One page of the copies away from the shelf or of the movement history,
    // read in one transaction; a page beyond the last shows the last. A
    // stored record that is no JSON object fails the read.
    QFuture<TrackingPage> tracking(TrackingKey key) const;
    static TrackingPage tracking(Connection &c, const TrackingKey &key);
    WatchStream<TrackingPage> watchTracking(TrackingKey key) const;

    // --- Reminder candidates ------------------------------------------------
    // The library's open dated loans whose 09:00 reminder on the due day is
    // still ahead of `now` (local time), in one transaction.
    QFuture<ReminderCandidates> reminders(QString libraryId, QDateTime now) const;
    static ReminderCandidates reminders(Connection &c, const QString &libraryId, const QDateTime &now);
    // reminders(libraryId, now) after every change, now read at each run.
    // Every run gives a new object, also when its content is unchanged.
    WatchStream<std::shared_ptr<const ReminderCandidates>> watchReminders(QString libraryId) const;

private:
    std::shared_ptr<AppDatabase> m_database;
    Clock m_now;
};

// The registry entry of the feed core: one NativeFeedService over the
// current database, made anew whenever the database is another one.
class NativeFeedServiceProvider {
public:
    std::shared_ptr<NativeFeedService> read(const std::shared_ptr<AppDatabase> &database);

private:
    std::weak_ptr<AppDatabase> m_database;
    std::shared_ptr<NativeFeedService> m_service;
};

} // namespace veltrane
