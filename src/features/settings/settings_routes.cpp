/*
 * Adds one route table entry that ties a path to a screen name and its QML file.
 */
#include "features/settings/settings_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerSettingsRoutes()
{
    RouteTable::add({QStringLiteral("/settings"), QStringLiteral("SettingsScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "SettingsScreen.qml")), {}});
}

} // namespace veltrane
