#include "features/collection/collection_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerCollectionRoutes()
{
    RouteTable::add({QStringLiteral("/tools"), QStringLiteral("CollectionToolsScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/collection/CollectionToolsScreen.qml")), {}});
}

} // namespace veltrane
