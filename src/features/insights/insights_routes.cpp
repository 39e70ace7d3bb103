/*
 * Adds the "/stats" path to the route table, paired with the StatsScreen name and QML file.
 */
#include "features/insights/insights_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerInsightsRoutes()
{
    RouteTable::add({QStringLiteral("/stats"), QStringLiteral("StatsScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "StatsScreen.qml")), {}});
}

} // namespace veltrane
