#pragma once

// The notification inbox of one library (notification_inbox): the pages the
// server sends, the acknowledgements owed to it, and the local read marks.
//
// Like BookSyncStore, each operation has a static synchronous form on a
// Connection that joins the caller's transaction (the sync pass stores a
// page, or records an acknowledgement, inside a transaction of its own), and
// an asynchronous member form that runs it as one transaction job.
//
// Writes that change what the inbox shows announce a change of books, the
// table every feed of the library follows.

#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QDateTime>
#include <QStringList>

#include <functional>
#include <memory>

namespace veltrane {

class AppDatabase;
class Connection;

// What this installation still owes the server, oldest revision first.
struct PendingAcknowledgements {
    // Notifications stored here that the server was not told about yet.
    QStringList ids;
    // Notifications read here whose read mark was not sent yet.
    QStringList readIds;

    bool isEmpty() const { return ids.isEmpty() && readIds.isEmpty(); }
    bool operator==(const PendingAcknowledgements &) const = default;
};

class NotificationService {
public:
    using Clock = std::function<QDateTime()>;

    // Rows one acknowledgement reading covers.
    static constexpr int acknowledgementBatch = 100;

    // `now` gives the time a read mark records (injectable for tests).
    explicit NotificationService(std::shared_ptr<AppDatabase> database, Clock now = {});

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }

    // --- synchronous forms (join the caller's transaction) -----------------
    // Stores one reply page {"notifications": [...], "nextCursor": n}. A
    // stored notification is never replaced by an older revision, and a
    // newer one without a read time keeps the local one. Atomic (savepoint):
    // FormatError "Invalid notification record." for a record without a text
    // id and type or an integer revision and createdAt, and nothing of the
    // page is stored.
    static void persistPage(Connection &c, const Json &page);
    // At most acknowledgementBatch rows that still owe the server something.
    static PendingAcknowledgements pendingAcknowledgements(Connection &c);
    // Records that the server received these storage and read marks.
    static void acknowledged(Connection &c, const QStringList &ids, const QStringList &readIds);
    // Sets the notification's read time to nowMs unless it has one already.
    // StateError "This inbox update is no longer available." for an id that
    // is not stored.
    static void markRead(Connection &c, const QString &id, qint64 nowMs);

    static QString invalidRecordMessage();
    static QString missingMessage();

    // --- asynchronous forms, each one transaction ---------------------------
    QCoro::Task<void> persistPage(Json page);
    QCoro::Task<PendingAcknowledgements> pendingAcknowledgements();
    QCoro::Task<void> acknowledged(QStringList ids, QStringList readIds);
    QCoro::Task<void> markRead(QString id);

private:
    std::shared_ptr<AppDatabase> m_database;
    Clock m_now;
};

} // namespace veltrane
