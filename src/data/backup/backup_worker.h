#pragma once

// Runs one archive operation ("export", "inspect" or "hash") on a
// short-lived thread of its own. The thread shares nothing with the
// interface thread but messages (progress, error, result, and its exit) and
// a cancel file in a private control folder, which it tests at every
// cancellation point.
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

using BackupWorkerResult = std::variant<std::monostate, BackupInspection, QString>;

class BackupWorker {
public:
    // `temporaryBase` is where the private temporary folder lives (the
    // system's, or a test's).
    explicit BackupWorker(QString temporaryBase);

    // Parameters by operation:
    //  export:  path, recordsPath, counts {table: n}, covers {reference: file},
    //           scope {id, kind, apiBase, userId}, schema
    //  inspect: path, schema, budget, and keepBytes (true to keep every
    //           entry's bytes, as a restore needs)
    //  hash:    path
    QCoro::Task<BackupWorkerResult> run(QString operation, Json parameters, BackupToken token,
                                        BackupProgressCallback progress) const;

    const QString &temporaryBase() const { return m_temporaryBase; }

private:
    QString m_temporaryBase;
};

} // namespace veltrane
