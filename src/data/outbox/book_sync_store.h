#pragma once

// The local side of sync for one library database: per-copy local state, the
// outbox, copy extension records, server copies (shadows), conflicts and the
// sync cursors. All state lives in the database.
//
// Every operation exists in two forms:
//  - a static synchronous form on a Connection, for use inside a caller's
//    transaction (the repository and the movement service write the books
//    row and call enqueue in one transaction; the sync pass applies a reply
//    and a movement page together). These never open a transaction of their
//    own except where noted; they join the caller's.
//  - an asynchronous member form that runs the synchronous one as one job on
//    the database's worker (a transaction where the operation writes more
//    than one statement).

#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QList>
#include <QString>
#include <QStringList>

namespace veltrane {

class AppDatabase;
class Connection;
struct Book;

// What waits in the queue: every outbox row (blocked ones included) and
// every recorded conflict.
struct SyncQueueState {
    qint64 pending = 0;
    qint64 conflicts = 0;
    bool operator==(const SyncQueueState &) const = default;
};

class BookSyncStore {
public:
    // The 29 synced keys, in their order.
    static const QStringList &syncedKeys();
    static bool isSyncedKey(const QString &key);

    explicit BookSyncStore(AppDatabase &database);

    // --- synchronous forms (join the caller's transaction) -----------------
    static void enqueue(Connection &c, const QString &uuid, const Json &patch, bool protect = true);
    // enqueue(uuid, wire(row), false) for a copy this transaction has just
    // inserted as `row`: it has no local state, outbox row or server copy
    // yet, so nothing is read.
    static void enqueueNewCopy(Connection &c, const Book &row);
    static void enqueueCommand(Connection &c, const QString &uuid, const Json &command, const Json &patch);
    static void protectFields(Connection &c, const QString &uuid, const QStringList &names);
    // In the order the names were first added.
    static QStringList protectedFields(Connection &c, const QString &uuid);
    static Json wire(const Book &book);
    // The copy as the server would see it: its shadow, then its extension
    // record, then its books row laid over each other.
    static Json details(Connection &c, const QString &uuid);
    // The same for a books row the caller has just read in this transaction,
    // so the row is not read twice.
    static Json details(Connection &c, const Book &row);
    static void updateExtensions(Connection &c, const QString &uuid, const Json &values);
    static qint64 cursor(Connection &c, const QString &key = QStringLiteral("bookCursor"));
    static void setCursor(Connection &c, const QString &key, qint64 value);
    // Opens its own savepoint, so it is atomic inside or outside a transaction.
    static QList<Json> freezeNext(Connection &c);
    // Atomic (savepoint); any failure leaves the database exactly as before.
    static void applyResponse(Connection &c, const Json &response);
    // Atomic (savepoint); a refused resolution changes nothing.
    static void resolveConflict(Connection &c, const QString &mutationId, qint64 revision, bool keepLocal);
    static QList<Json> conflicts(Connection &c);
    // Both counts in one statement. Every write of the two tables announces
    // books, so a watch on books follows it.
    static SyncQueueState queueState(Connection &c);

    // --- asynchronous forms ---------------------------------------------------
    QCoro::Task<void> enqueue(QString uuid, Json patch, bool protect = true);
    QCoro::Task<void> enqueueCommand(QString uuid, Json command, Json patch);
    QCoro::Task<void> protectFields(QString uuid, QStringList names);
    QCoro::Task<QStringList> protectedFields(QString uuid);
    QCoro::Task<Json> details(QString uuid);
    QCoro::Task<void> updateExtensions(QString uuid, Json values);
    QCoro::Task<qint64> cursor(QString key = QStringLiteral("bookCursor"));
    QCoro::Task<void> setCursor(QString key, qint64 value);
    QCoro::Task<QList<Json>> freezeNext();
    QCoro::Task<void> applyResponse(Json response);
    QCoro::Task<void> resolveConflict(QString mutationId, qint64 revision, bool keepLocal);
    QCoro::Task<QList<Json>> conflicts();

private:
    // `row` is the copy's books row, or null when it has none.
    static Json mergedDetails(Connection &c, const QString &uuid, const Book *row);

    AppDatabase *m_db;
};

} // namespace veltrane
