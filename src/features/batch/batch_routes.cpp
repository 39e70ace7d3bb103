/*
 * Registers the /scan-batch path in RouteTable, tying it to the ScanBatchScreen name and its QML
 * file.
 */
#include "features/batch/batch_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerBatchRoutes()
{
    RouteTable::add({QStringLiteral("/scan-batch"), QStringLiteral("ScanBatchScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/batch/ScanBatchScreen.qml")), {}});
}

} // namespace veltrane
