#include "data/sync/sync_service.h"

#include "util/errors.h"

#include <QCoroTask>

namespace veltrane {

SyncService::SyncService(std::shared_ptr<ApiClient> api, std::shared_ptr<AppDatabase> database,
                         std::shared_ptr<SettingsStore> settings, LibraryScope scope, StillAliveCheck stillAlive)
    : m_api(std::move(api)), m_database(std::move(database)), m_settings(std::move(settings)),
      m_scope(std::move(scope)), m_stillAlive(std::move(stillAlive))
{
}

QCoro::Task<SyncResult> SyncService::sync() const
{
    if (m_stillAlive && !m_stillAlive())
        throw StateError(QStringLiteral("The account changed. Sync stopped."));
    co_return SyncResult{};
}

} // namespace veltrane
