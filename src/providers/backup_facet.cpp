/*
 * Builds the backup objects from one set of options fixed at construction. The picker is an entry
 * in the provider graph, while schedulers and library services are made afresh on each call from
 * those options.
 */
#include "providers/backup_facet.h"

#include "data/graph/provider_entries.h"
#include "platform/documents_dir.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"

#include <QCoroTask>

namespace veltrane {

BackupFacet::BackupFacet(ProviderRegistry &registry) : BackupFacet(registry, Options{}) {}

BackupFacet::BackupFacet(ProviderRegistry &registry, Options options)
    : RegistryFacet(registry), m_options(std::move(options))
{
    // Settled before anything else reads the options, so schedulers and the services from
    // serviceFor() share one temporary folder.
    if (m_options.scheduler.temporaryBase.isEmpty())
        m_options.scheduler.temporaryBase = temporaryDirectory();
    std::shared_ptr<FilePicker> picker = registry.filePicker();
    m_picker = add(new PlainEntry<BackupDestinationPicker>(
        graph(), QStringLiteral("backupDestinationPickerProvider"), [picker](EntryReader &) {
            return BackupDestinationPicker(
                [picker](DialogHost *host) { return BackupDestination::choose(*picker, host); });
        }));
}

LocalBackupScheduler BackupFacet::scheduler() const
{
    return LocalBackupScheduler(destination(), LocalBackupScheduler::retentionBudget, m_options.scheduler);
}

std::optional<BackupFacet::LibraryBackup> BackupFacet::serviceFor(std::shared_ptr<AppDatabase> database,
                                                                  const LibraryScope &scope) const
{
    if (!database)
        return std::nullopt;
    // Reads the folder store's state of this moment without watching it, so a caller that got none
    // has to ask again later.
    const AsyncValue<std::shared_ptr<const LibraryScopeStore>> &store =
        registry().facet<SettingsFacet>().libraryScopeStoreProvider()->state();
    if (!store.hasValue() || !store.value())
        return std::nullopt;
    // Built before the pointer is moved; the move does not relocate the database. LibraryBackup
    // declares the database first, so the service is destroyed before it.
    BackupService service(*database, scope, *store.value(), m_options.scheduler.temporaryBase);
    return LibraryBackup{std::move(database), std::move(service)};
}

} // namespace veltrane
