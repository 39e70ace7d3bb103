/*
 * Adds one entry to the route table, tying "/inbox" to its QML page.
 */
#include "features/inbox/inbox_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerInboxRoutes()
{
    RouteTable::add({QStringLiteral("/inbox"), QStringLiteral("InboxScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "InboxScreen.qml")), {}});
}

} // namespace veltrane
