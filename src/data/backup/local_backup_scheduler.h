#pragma once

// One weekly protection pass for the open library: when a backup is due (or
// asked for now) export a full archive to a temporary folder, hash it, save it
// to the chosen folder, read it back from there, check that the copy is
// byte-identical and passes the full inspection for this very library, record
// each completed step as a receipt in the library's protection record, and
// thin out the library's older archives there, keeping the newest three that
// pass inspection.
//
// The pass stops as soon as the library is no longer the open one or another
// folder is chosen: a timer re-checks both beside the work and cancels the
// token, which stops the running worker. Every record write re-checks folder
// and revision under the settings lock, so a pass never writes over a newer
// choice. One pass per library at a time, process-wide.

#include "data/backup/backup_destination.h"
#include "data/backup/backup_progress.h"
#include "data/settings/settings_store.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace veltrane {

class BackupInspection;
class BackupService;
class LibraryScope;

class LocalBackupScheduler {
public:
    static constexpr std::int64_t retentionBudget = 536870912;
    static constexpr qint64 weekMs = 604800000;
    static constexpr std::int64_t maxSavedBytes = 268435456;
    static constexpr int keptArchives = 3;

    // Microseconds since the epoch (UTC).
    using Clock = std::function<qint64()>;

    struct Options {
        Clock clock;
        // How often the pass re-checks that its library and folder still stand.
        int currencyTickMs = 50;
        // Where the pass's temporary folder goes (the system's when empty).
        QString temporaryBase;
    };

    struct RunOptions {
        bool force = false;
        std::function<void(const QString &)> onProgress;
        BackupProgressCallback onWorkProgress;
    };

    LocalBackupScheduler(BackupDestination destination, std::int64_t budget, Options options);
    LocalBackupScheduler(BackupDestination destination, std::int64_t budget);

    static bool isDue(const Json &record, qint64 nowMs);
    // Epoch milliseconds; none unless weekly backups are on.
    static std::optional<qint64> nextDue(const Json &record);
    // The inspected archive was written from this very library.
    static bool matchesScope(const LibraryScope &scope, const BackupInspection &inspection);
    // Whether a pass for this library is under way in this process.
    static bool isRunning(const QString &libraryId);

    // The created receipt when a pass completed and the library is still
    // current at its end; none when nothing was due, another pass runs, a
    // record write was refused or the library or folder changed. Raises
    // BackupCancelled when cancelled, other failures after recording
    // "archiveIssue".
    QCoro::Task<std::optional<Json>> run(const BackupService &service, SettingsStore settings, BackupToken token,
                                         std::function<bool()> isCurrent, RunOptions options) const;

private:
    BackupDestination m_destination;
    std::int64_t m_budget;
    Options m_options;
};

} // namespace veltrane
