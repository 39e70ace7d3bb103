#pragma once

// The cover issues of one library: why the last cover transfer of a copy
// failed or is unfinished, how often it was tried and when. One issue per
// copy, kept as the JSON object under "coverIssue" of the copy's extension
// record; a copy has an issue exactly when that key holds an object. Cover
// sync writes it around every transfer, the recovery screen lists it and the
// sync tile counts it.
//
// Writes go through BookSyncStore::updateExtensions with that one key, so
// the rest of the extension record stays as it is (and the change is
// announced on books). Like BookSyncStore, each operation has a synchronous
// form on a Connection that joins the caller's transaction and an
// asynchronous form that runs it as one job.

#include "util/json.h" // CoverRecoveryIssue holds its issue by value

#include <QCoroFwd>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace veltrane {

class AppDatabase;
class Connection;

enum class CoverTransferDirection { upload, download };

// One listed issue.
struct CoverRecoveryIssue {
    QString uuid;
    // books.title of the copy.
    QString title;
    // The stored issue object as it stands.
    Json issue;
};

class CoverRecoveryService {
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int pageSize = 20;

    // The five reasons, in their fixed order.
    static const QStringList &reasons();
    // The reason itself when it is one of the five, else "transfer_failed":
    // both when an issue is written and when it is shown.
    static QString knownReason(const QString &reason);
    // The guidance text shown for the reason (after knownReason).
    static QString guidance(const QString &reason);
    static QString directionName(CoverTransferDirection direction);

    // `now` gives the times the issues record (injectable for tests).
    explicit CoverRecoveryService(AppDatabase &database, Clock now = {});

    AppDatabase &database() const { return *m_db; }

    // --- synchronous forms (join the caller's transaction) -----------------
    // Records a failed transfer; the attempt count and time of the old issue stay.
    static void fail(Connection &c, const QString &uuid, const QString &reason, CoverTransferDirection direction,
                     qint64 nowMs);
    // Records that a transfer begins: one more attempt, at nowMs.
    static void attempt(Connection &c, const QString &uuid, CoverTransferDirection direction, qint64 nowMs);
    // The transfer succeeded: no issue any more.
    static void clear(Connection &c, const QString &uuid);
    // At most pageSize issues of live copies from `offset` (negative counts
    // as 0), the latest written first, then by books.id. An issue text that
    // does not decode raises FormatError.
    static QList<CoverRecoveryIssue> issues(Connection &c, qint64 offset);
    // Live copies with an issue.
    static qint64 count(Connection &c);

    // --- asynchronous forms ---------------------------------------------------
    QCoro::Task<void> fail(QString uuid, QString reason, CoverTransferDirection direction);
    QCoro::Task<void> attempt(QString uuid, CoverTransferDirection direction);
    QCoro::Task<void> clear(QString uuid);
    QCoro::Task<QList<CoverRecoveryIssue>> issues(qint64 offset);
    QCoro::Task<qint64> count();

private:
    AppDatabase *m_db;
    Clock m_now;
};

} // namespace veltrane
