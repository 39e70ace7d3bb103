#pragma once

// Runs one archive operation (export, inspect or hash) through the worker
// runner, on a worker of its own. The worker shares nothing with the
// interface thread but its messages (progress, and its exit) and its stop
// request: a CancelFlag and a cancel file in a private control folder,
// which are set together and which it tests at every cancellation point.
//
// Failures keep their kind: what the operation raises on purpose (a format
// or state error, BackupExpansionLimit, BackupCancelled) reaches the caller
// as itself. Anything else that escapes the operation (std::bad_alloc, a
// library's exception) ends the worker and reads "Backup worker terminated
// unexpectedly: …". Once the token is cancelled the caller fails with
// BackupCancelled whatever the worker sent.

#include "data/backup/backup_archive.h"
#include "data/backup/backup_progress.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QString>

#include <variant>

namespace veltrane {

// The archive operations a worker runs.
enum class BackupOperation {
    exportArchive,
    inspect,
    hash,
};

using BackupWorkerResult = std::variant<std::monostate, BackupInspection, QString>;

class BackupWorker {
public:
    // `temporaryBase` is where the private temporary folder lives (the
    // system's, or a test's).
    explicit BackupWorker(QString temporaryBase);

    // Parameters by operation, a map as the archive routines read them
    // (a missing or mistyped one fails with an ArgumentError), to which the
    // run adds "cancelPath":
    //  exportArchive: path, recordsPath, counts {table: n},
    //                 covers {reference: file},
    //                 scope {id, kind, apiBase, userId}, schema
    //  inspect:       path, schema, budget, and keepBytes (true to keep
    //                 every entry's bytes, as a restore needs)
    //  hash:          path
    // The result is none, a BackupInspection and the hex digest in turn. A
    // value outside the enum fails with "Unknown backup operation".
    QCoro::Task<BackupWorkerResult> run(BackupOperation operation, Json parameters, BackupToken token,
                                        BackupProgressCallback progress) const;

    const QString &temporaryBase() const { return m_temporaryBase; }

private:
    QString m_temporaryBase;
};

} // namespace veltrane
