#pragma once

// OrganizationUndoService: the undo receipts of bulk organize actions.
//
// A receipt is one row of organization_receipts in the library's database
// (id, created_at in microseconds, record as JSON text). Its record keeps,
// for each copy the action handled, the value of each changed field before
// and after the change. Undoing restores a field only where it still holds
// the value the action applied, so later edits, synced changes and removals
// are never overwritten.
//
// The table is local to the library file: created on first use, outside the
// schema version and migrations, not synced, not backed up. Only the 20
// newest receipts are kept.
//
// begin, history, inspect and _process each run as one transaction job;
// alreadyCaptured and capture run inside OrganizationService::assign's
// transaction (their synchronous forms take the Connection). One instance
// per use; it keeps no state.

#include "util/json.h"

#include <QCoroFwd>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace veltrane {

class AppDatabase;
class Connection;

// The id of a begun receipt.
struct OrganizationReceipt {
    QString id;

    bool operator==(const OrganizationReceipt &) const = default;
};

// The counts of an undo run (or of the review's preview of one page).
struct OrganizationUndoResult {
    int restored = 0;
    int unchanged = 0;
    int skipped = 0;
    int failed = 0;

    // "r copies restored; u unchanged; s with skipped fields; f failed."
    // ("copies" also for 1).
    QString description() const;

    bool operator==(const OrganizationUndoResult &) const = default;
};

// A receipt that can still be undone.
struct OrganizationHistory {
    QString id;
    QDateTime createdAt; // UTC
    int openCopies = 0;  // copy entries not done and with fields

    bool operator==(const OrganizationHistory &) const = default;
};

struct OrganizationFieldInspection {
    QString key;    // "shelfName", "physicalLocation" or "tags"
    QString status; // "restorable", "skipped"; after a run "restored", "conflicted"
    QString note;
    Json before;
    Json applied;
    Json current;

    bool operator==(const OrganizationFieldInspection &) const = default;
};

struct OrganizationCopyInspection {
    QString uuid;
    QString title;
    std::optional<qint64> copyNumber;
    QList<OrganizationFieldInspection> fields;

    bool operator==(const OrganizationCopyInspection &) const = default;
};

struct OrganizationInspectionPage {
    // None when the receipt does not exist.
    std::optional<QDateTime> createdAt;
    // The receipt's copies with at least one field entry, done or not.
    int copyCount = 0;
    // At most pageSize copies from the page's offset.
    QList<OrganizationCopyInspection> copies;

    bool operator==(const OrganizationInspectionPage &) const = default;
};

class OrganizationUndoService {
public:
    static constexpr int retainedReceipts = 20;
    static constexpr int pageSize = 20;

    using ActiveCheck = std::function<bool()>;
    // The current time in microseconds since the epoch (injectable for tests).
    using Clock = std::function<qint64()>;

    explicit OrganizationUndoService(AppDatabase &database, Clock nowMicros = {});

    AppDatabase &database() const { return *m_db; }

    // The one equality of organization values: the JSON texts of both
    // canonical forms are equal (lists entry by entry, in order).
    static bool same(const QString &key, const Json &a, const Json &b);
    // Under "tags" an absent (null) value becomes the empty list; under any
    // other key the empty text becomes null.
    static Json canonical(const QString &key, const Json &value);

    // --- asynchronous forms, each one transaction job ------------------------
    QCoro::Task<OrganizationReceipt> begin();
    // Newest first (created_at descending, id descending).
    QCoro::Task<QList<OrganizationHistory>> history();
    // ArgumentError "Invalid inspection page." for a negative offset.
    QCoro::Task<OrganizationInspectionPage> inspect(QString receiptId, int offset);
    // The undo run. `isActive` (a still-current check: once false, it stays
    // false) is asked on the interface thread before every copy, without
    // waiting there (a false answer stops the run at the next copy), and,
    // waiting for the answer, before the record is written; false fails with
    // StateError "The active library changed." and nothing of the run stays.
    // A copy that fails is counted and left as it was (its write runs in a
    // savepoint); the others stand.
    QCoro::Task<OrganizationUndoResult> _process(QString receiptId, ActiveCheck isActive);

    // --- synchronous forms (join the caller's transaction) -------------------
    static OrganizationReceipt begin(Connection &c, qint64 nowMicros);
    static QList<OrganizationHistory> history(Connection &c);
    static OrganizationInspectionPage inspect(Connection &c, const QString &receiptId, int offset);
    // Here isActive is called on the connection's thread, before every copy
    // and before the record is written.
    static OrganizationUndoResult _process(Connection &c, const QString &receiptId, const ActiveCheck &isActive);
    // The same with one check before every copy and another before the
    // record is written (the one that decides; the first only stops early).
    static OrganizationUndoResult _process(Connection &c, const QString &receiptId,
                                           const ActiveCheck &beforeEachCopy, const ActiveCheck &beforeWrite);
    // Whether the open receipt holds an entry for the copy; StateError
    // receiptEndedMessage() when it is missing or finished.
    static bool alreadyCaptured(Connection &c, const QString &receiptId, const QString &uuid);
    // Records the copy: `details` before the change, `changes` what assign
    // wrote (possibly empty, which still marks the copy as handled).
    static void capture(Connection &c, const QString &receiptId, const QString &uuid, const Json &details,
                        const Json &changes);

    // Table and record access.
    static void _ensure(Connection &c);
    static std::optional<Json> _read(Connection &c, const QString &receiptId);
    static void _write(Connection &c, const QString &receiptId, const Json &record);
    // A copy entry that an undo run would still handle: not done, with fields.
    static bool _eligible(const Json &copyEntry);
    // The organization values ("shelfName", "physicalLocation", "tags") of a
    // live copy as BookSyncStore::details gives them, read in one statement
    // for the undo run; nullopt when the copy is missing or removed.
    static std::optional<Json> _liveValues(Connection &c, const QString &uuid);

    static QString receiptEndedMessage();

private:
    AppDatabase *m_db;
    Clock m_now;
};

} // namespace veltrane
