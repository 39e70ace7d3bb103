#include "data/value/valuation_service.h"

#include "data/db/app_database.h"
#include "data/sync/book_sync_store.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>

namespace veltrane {

ValuationService::ValuationService(std::shared_ptr<AppDatabase> database, std::shared_ptr<ApiClient> api,
                                   std::shared_ptr<SettingsStore> settings, LibraryScope scope,
                                   StillAliveCheck stillAlive)
    : m_database(std::move(database)), m_api(std::move(api)), m_settings(std::move(settings)),
      m_scope(std::move(scope)), m_stillAlive(std::move(stillAlive))
{
}

QCoro::Task<BookValueState> ValuationService::get(QString uuid) const
{
    const std::shared_ptr<AppDatabase> database = m_database;
    // The job is made before the await: no temporaries live across it.
    QFuture<BookValueState> job =
        database->run([uuid](Connection &c) { return BookValueState(BookSyncStore::details(c, uuid)); });
    co_return co_await job;
}

WatchStream<BookValueState> ValuationService::watch(const QString &uuid) const
{
    return m_database->watch<BookValueState>(
        {QStringLiteral("books")}, [uuid](Connection &c) { return BookValueState(BookSyncStore::details(c, uuid)); });
}

} // namespace veltrane
