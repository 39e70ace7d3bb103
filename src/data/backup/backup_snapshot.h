#pragma once

// The records snapshot: the 12 backed-up tables of the open database written
// as records.json, read inside one transaction so that they are one
// consistent state.

#include "data/backup/backup_archive.h"
#include "data/backup/backup_progress.h"

#include <QCoroFwd>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace veltrane {

class AppDatabase;
class Connection;
class CoverAssetStore;

// The size records.json would have for the database on `c`, read with one
// aggregate query per table and never above the size the snapshot writes
// (numbers may come out a little longer there). Runs in the caller's
// transaction.
std::int64_t estimateRecordsBytes(Connection &c);

struct BackupSnapshot {
    std::vector<std::pair<QString, std::int64_t>> counts;
    // Stored cover reference -> absolute file, in order of first appearance:
    // the covers that go into the archive.
    std::vector<std::pair<QString, QString>> covers;
    // The covers left out (their rows hold null in the records file).
    BackupCoverOmissions omissions;

    // Runs as one transaction job on the database's worker; progress comes
    // to `progress` on the interface thread. Every cover reference met is
    // retained from the cover clean-up for the rest of the run. The records
    // file is created or truncated, and left behind on failure.
    static QCoro::Task<BackupSnapshot> write(AppDatabase &database, QString recordsFile, CoverAssetStore covers,
                                             BackupToken token, BackupProgressCallback progress);
};

} // namespace veltrane
