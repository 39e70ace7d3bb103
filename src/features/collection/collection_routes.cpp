/*
 * Registers the fixed path /tools with an empty parameter parser, since the path carries no
 * parameters to check.
 */
#include "features/collection/collection_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerCollectionRoutes()
{
    RouteTable::add({QStringLiteral("/tools"), QStringLiteral("CollectionToolsScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "CollectionToolsScreen.qml")), {}});
}

} // namespace veltrane
