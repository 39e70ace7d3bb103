#include "features/settings/settings_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerSettingsRoutes()
{
    RouteTable::add({QStringLiteral("/settings"), QStringLiteral("SettingsScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/settings/SettingsScreen.qml")), {}});
}

} // namespace veltrane
