#include "features/sync/sync_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerSyncRoutes()
{
    RouteTable::addPage(QStringLiteral("CoverRecoveryScreen"),
                        QUrl(QStringLiteral("qrc:/Veltrane/features/sync/CoverRecoveryScreen.qml")));
}

} // namespace veltrane
