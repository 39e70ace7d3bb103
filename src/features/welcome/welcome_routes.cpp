#include "features/welcome/welcome_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerWelcomeRoutes()
{
    RouteTable::add({QStringLiteral("/welcome"), QStringLiteral("WelcomeScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/welcome/WelcomeScreen.qml")), {}});
}

} // namespace veltrane
