/*
 * Adds one route to the table, tying its path to a QML screen and no parameter function.
 */
#include "features/tools/tools_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerToolsRoutes()
{
    RouteTable::add({QStringLiteral("/tools"), QStringLiteral("CollectionToolsScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "CollectionToolsScreen.qml")), {}});
}

} // namespace veltrane
