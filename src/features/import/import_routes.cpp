/*
 * Adds one entry to the route table, tying the path "/import" to its QML page.
 */
#include "features/import/import_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerImportRoutes()
{
    RouteTable::add({QStringLiteral("/import"), QStringLiteral("ImportPreviewScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "ImportPreviewScreen.qml")), {}});
}

} // namespace veltrane
