#pragma once

#include "data/covers/cover_asset_store.h"

#include <QCoroFwd>
#include <QDateTime>
#include <QSet>
#include <QString>

#include <functional>

namespace veltrane {

class AppDatabase;
class Connection;

// What a sweep deleted, or in a dry run what a real sweep would delete.
struct CoverCleanupResult {
    qint64 files = 0;
    qint64 bytes = 0;

    bool operator==(const CoverCleanupResult &) const = default;
};

// Finds the cover files of the open library that nothing in its database
// names any more and that are past their age (drafts 7 days, committed
// covers 30 days), and deletes them unless it is a dry run. A file leased in
// this run, a file whose name is not a managed cover name and anything behind
// a folder link that leads out of the library folder are never touched.
//
// All calls belong on the interface thread.
class CoverCleanupService {
public:
    using Clock = std::function<QDateTime()>;

    // `now` is the current local time (injectable for tests).
    CoverCleanupService(AppDatabase &database, CoverAssetStore store, Clock now = {});

    // Runs in one database transaction with the folder's file lock held
    // inside it, so neither database writes nor cover-file work of this
    // library interleave with it. StateError when the store is not over the
    // database's own folder.
    QCoro::Task<CoverCleanupResult> sweep(bool dryRun = true);

    // The normalised paths every cover reference of the database names.
    // FormatError "Unsafe cover reference." for a relative reference that
    // leaves the folder; FormatError for a JSON column that does not decode.
    static QSet<QString> referencedPaths(Connection &c, const CoverAssetStore &store);

    // The file work of a sweep, given the references and the leases; the
    // caller holds the transaction and the lock. afterListing runs once per
    // folder between its listing and its files (a test hook).
    static CoverCleanupResult sweepFiles(const CoverAssetStore &store, const QSet<QString> &referenced,
                                         const QSet<QString> &leased, const QDateTime &now, bool dryRun,
                                         const std::function<void()> &afterListing = {});

    // The state error of a store over another folder than the database's.
    static QString wrongFolderMessage();

private:
    AppDatabase &m_database;
    CoverAssetStore m_store;
    Clock m_now;
};

} // namespace veltrane
