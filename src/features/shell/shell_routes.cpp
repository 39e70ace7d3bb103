/*
 * Registers the home shell's QML page in the route table under the root path.
 */
#include "features/shell/shell_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerShellRoutes()
{
    RouteTable::add({QStringLiteral("/"), QStringLiteral("HomeShell"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "HomeShell.qml")), {}});
}

} // namespace veltrane
