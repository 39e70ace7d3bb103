#include "features/scan/scan_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerScanRoutes()
{
    RouteTable::add({QStringLiteral("/scan"), QStringLiteral("ScanScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/scan/ScanScreen.qml")),
                     [](const RouteParameters &parameters) -> std::optional<QVariantMap> {
                         return QVariantMap{{QStringLiteral("list"), RouteTable::destinationList(parameters.queryValue(
                                                                         QStringLiteral("list")))}};
                     }});
}

} // namespace veltrane
