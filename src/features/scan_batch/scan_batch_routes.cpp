/*
 * Registers "/scan-batch" for ScanBatchScreen.qml, with an empty value where "/scan" passes its
 * parameter function.
 */
#include "features/scan_batch/scan_batch_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerScanBatchRoutes()
{
    RouteTable::add({QStringLiteral("/scan-batch"), QStringLiteral("ScanBatchScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "ScanBatchScreen.qml")), {}});
}

} // namespace veltrane
