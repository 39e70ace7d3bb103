#pragma once

// The registry's backups to a folder: the folder picker the card uses, and
// what the weekly pass and the backup screen are built with (the temporary
// folder, the scheduler's clock and ticks, the desktop's folder opener), so a
// harness hands in its own.

#include "data/backup/backup_destination.h"
#include "data/backup/backup_service.h"
#include "data/backup/local_backup_scheduler.h"
#include "providers/provider_registry.h"

#include <QCoroFwd>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class DialogHost;

// The folder picker: {"id", "label"} of the chosen folder, or none.
using BackupDestinationPicker = std::function<QCoro::Task<std::optional<QVariantMap>>(DialogHost *host)>;

// A library's backup service and the database it needs.
struct LibraryBackup {
    std::shared_ptr<AppDatabase> database;
    BackupService service;
};

class BackupFacet : public RegistryFacet {
public:
    struct Options {
        LocalBackupScheduler::Options scheduler;
        BackupDestination::FolderOpener opener;
    };

    explicit BackupFacet(ProviderRegistry &registry);
    BackupFacet(ProviderRegistry &registry, Options options);

    // BackupDestination::choose over the registry's file picker.
    PlainEntry<BackupDestinationPicker> *backupDestinationPickerProvider() const { return m_picker; }

    BackupDestination destination() const { return BackupDestination(m_options.opener); }
    // Over a new destination, with the 512 MiB retention budget.
    LocalBackupScheduler scheduler() const;
    // Where archives and inspected copies wait (the system's temporary folder).
    QString temporaryBase() const { return m_options.scheduler.temporaryBase; }

    // The backup service of the library open on `database` as `scope`, with
    // the database held for as long as the caller keeps it; none while there
    // is no database or the folder store is not ready.
    using LibraryBackup = veltrane::LibraryBackup;
    std::optional<LibraryBackup> serviceFor(std::shared_ptr<AppDatabase> database, const LibraryScope &scope) const;

private:
    Options m_options;
    PlainEntry<BackupDestinationPicker> *m_picker = nullptr;
};

} // namespace veltrane
