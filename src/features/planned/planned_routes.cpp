/*
 * Registers "/tools" in the route table with a screen name, an empty QML URL and no arguments.
 */
#include "features/planned/planned_routes.h"

#include "app/route_table.h"

namespace veltrane {

namespace {

void placeholder(const char *pattern, const char *screen, RouteArguments arguments = {})
{
    RouteTable::add({QString::fromLatin1(pattern), QString::fromLatin1(screen), QUrl(), std::move(arguments)});
}

} // namespace

void registerPlannedRoutes()
{
    placeholder("/tools", "CollectionToolsScreen");
}

} // namespace veltrane
