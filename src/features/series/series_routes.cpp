#include "features/series/series_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerSeriesRoutes()
{
    RouteTable::add({QStringLiteral("/series"), QStringLiteral("SeriesScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/series/SeriesScreen.qml")), {}});
}

} // namespace veltrane
