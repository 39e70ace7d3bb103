/*
 * Adds the route /stats to the route table, leading to the StatsScreen QML page.
 */
#include "features/stats/stats_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerStatsRoutes()
{
    RouteTable::add({QStringLiteral("/stats"), QStringLiteral("StatsScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "StatsScreen.qml")), {}});
}

} // namespace veltrane
