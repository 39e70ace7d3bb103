/*
 * Registers the "/scan" route, which shows ScanScreen.qml and gets a map with one entry, "list",
 * that RouteTable::destinationList works out from the query value of the same name.
 */
#include "features/scan/scan_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerScanRoutes()
{
    RouteTable::add({QStringLiteral("/scan"), QStringLiteral("ScanScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "ScanScreen.qml")),
                     [](const RouteParameters &parameters) -> std::optional<QVariantMap> {
                         return QVariantMap{{QStringLiteral("list"), RouteTable::destinationList(parameters.queryValue(
                                                                         QStringLiteral("list")))}};
                     }});
}

} // namespace veltrane
