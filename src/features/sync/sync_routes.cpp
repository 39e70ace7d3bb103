/*
 * Registers the QML file of the cover recovery page under the name the sync tile pushes.
 */
#include "features/sync/sync_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerSyncRoutes()
{
    RouteTable::addPage(QStringLiteral("CoverRecoveryScreen"),
                        QUrl(QStringLiteral(VELTRANE_QML_DIR "CoverRecoveryScreen.qml")));
}

} // namespace veltrane
