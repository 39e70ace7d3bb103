/*
 * Puts the "/account" path into the route table, tied to the QML file of its screen.
 */
#include "features/account/account_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerAccountRoutes()
{
    RouteTable::add({QStringLiteral("/account"), QStringLiteral("AccountScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "AccountScreen.qml")), {}});
}

} // namespace veltrane
