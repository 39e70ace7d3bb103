#include "features/account/account_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerAccountRoutes()
{
    RouteTable::add({QStringLiteral("/account"), QStringLiteral("AccountScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/account/AccountScreen.qml")), {}});
}

} // namespace veltrane
