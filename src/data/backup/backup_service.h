#pragma once

// The full-backup operations of one library: export to a new archive file,
// inspect an archive, hash a file, and restore an archive as a new recovered
// library. The open library is only ever read.
//
// Everything that must appear complete is written under a temporary name,
// flushed, moved into place by a rename that never replaces what stands at
// the final name, and its folder flushed. The temporaries (".partial",
// ".snapshot", ".staging") are removed on every path; removeLeftovers clears
// what a killed run left.

#include "data/backup/backup_archive.h"
#include "data/backup/backup_progress.h"
#include "data/libraries/library_scope_store.h"
#include "data/models/library_scope.h"

#include <QCoroFwd>
#include <QString>

namespace veltrane {

class AppDatabase;

struct BackupExportResult {
    QString path;
    // The cover pictures that could not go in; their copies restore
    // without a cover.
    BackupCoverOmissions omissions;
};

struct BackupRestoreResult {
    LibraryScope scope;
    // Copies of the restored library that show no cover picture at all
    // (neither a cover file nor a cover address): those whose cover was left
    // out of the archive, and those that never had one. An archive keeps no
    // mark of a left-out cover, so the two cannot be told apart here.
    std::int64_t copiesWithoutCover = 0;
    // The covers the safety export of the open library left out.
    BackupCoverOmissions safetyOmissions;
};

class BackupService {
public:
    static constexpr std::int64_t defaultBudget = 268435456;

    // `temporaryBase`: where the workers' private control folders live (the
    // system temporary directory unless a test gives its own).
    BackupService(AppDatabase &database, LibraryScope scope, LibraryScopeStore store, QString temporaryBase);

    QCoro::Task<QString> exportScope(QString target, BackupToken token, BackupProgressCallback progress) const;
    // The same export, telling also which covers were left out.
    QCoro::Task<BackupExportResult> exportReporting(QString target, BackupToken token,
                                                    BackupProgressCallback progress) const;
    QCoro::Task<BackupInspection> inspect(QString archive, BackupToken token, BackupProgressCallback progress,
                                          std::int64_t maxExpandedBytes = defaultBudget) const;
    QCoro::Task<QString> checksum(QString file, BackupToken token, BackupProgressCallback progress) const;
    // The safety export of the open library that comes first leaves out
    // the covers it cannot archive, as any export does.
    QCoro::Task<LibraryScope> restoreRecovered(QString archive, BackupToken token,
                                               BackupProgressCallback progress) const;
    // The same restore, telling also what came back without a cover.
    QCoro::Task<BackupRestoreResult> restoreReporting(QString archive, BackupToken token,
                                                      BackupProgressCallback progress) const;

    const LibraryScope &scope() const { return m_scope; }

    // Removes the temporaries of runs that were killed: staging folders under
    // "libraries", partial archives and snapshot folders in each library's
    // "backups", partial archives named in the pending records of the
    // documents folder, and control, weekly-pass and inspection folders in the
    // private temporary folder. A
    // temporary that a live run holds (its lock is taken) stays.
    static void removeLeftovers(const LibraryScopeStore &store, const QString &temporaryBase);

private:
    QCoro::Task<BackupInspection> inspectWith(QString archive, BackupToken token, BackupProgressCallback progress,
                                              std::int64_t budget, bool keepBytes) const;

    AppDatabase *m_database;
    LibraryScope m_scope;
    LibraryScopeStore m_store;
    QString m_temporaryBase;
};

} // namespace veltrane
