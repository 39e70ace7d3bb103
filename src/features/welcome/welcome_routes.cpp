/*
 * Adds one entry to the route table, tying the path "/welcome" to the WelcomeScreen QML page.
 */
#include "features/welcome/welcome_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerWelcomeRoutes()
{
    RouteTable::add({QStringLiteral("/welcome"), QStringLiteral("WelcomeScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "WelcomeScreen.qml")), {}});
}

} // namespace veltrane
