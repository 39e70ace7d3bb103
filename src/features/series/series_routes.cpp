/*
 * Adds the "/series" path to the route table, opening SeriesScreen.qml without a parameter
 * function.
 */
#include "features/series/series_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerSeriesRoutes()
{
    RouteTable::add({QStringLiteral("/series"), QStringLiteral("SeriesScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "SeriesScreen.qml")), {}});
}

} // namespace veltrane
