/*
 * Adds the "/search" path to the route table, opening BookSearchScreen.qml with the query's "list"
 * value, passed through RouteTable::destinationList, as its "list" parameter.
 */
#include "features/search/search_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerSearchRoutes()
{
    RouteTable::add({
        QStringLiteral("/search"),
        QStringLiteral("BookSearchScreen"),
        QUrl(QStringLiteral(VELTRANE_QML_DIR "BookSearchScreen.qml")),
        [](const RouteParameters &parameters) -> std::optional<QVariantMap> {
            return QVariantMap{{QStringLiteral("list"),
                                RouteTable::destinationList(parameters.queryValue(QStringLiteral("list")))}};
        },
    });
}

} // namespace veltrane
