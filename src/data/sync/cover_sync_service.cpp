#include "data/sync/cover_sync_service.h"

#include <QCoroTask>

namespace veltrane {

CoverSyncService::CoverSyncService(std::shared_ptr<AppDatabase> database, CoverAssetStore covers,
                                   std::shared_ptr<ApiClient> api, PrepareFunction prepare)
    : m_database(std::move(database)), m_covers(std::move(covers)), m_api(std::move(api)),
      m_prepare(std::move(prepare))
{
}

// Transfers are not built yet: both steps find nothing to do.
QCoro::Task<void> CoverSyncService::uploadPending(AuthSession, CurrentCheck, std::optional<QString>) const
{
    co_return;
}

QCoro::Task<void> CoverSyncService::downloadMissing(AuthSession, CurrentCheck, std::optional<QString>) const
{
    co_return;
}

} // namespace veltrane
