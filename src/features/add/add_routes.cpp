/*
 * Registers the "/add" route with its page and a function that turns the address's query values
 * into a map with the keys list, isbn and edit.
 */
#include "features/add/add_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerAddRoutes()
{
    RouteTable::add({QStringLiteral("/add"), QStringLiteral("AddEditBookScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "AddEditBookPage.qml")),
                     [](const RouteParameters &parameters) -> std::optional<QVariantMap> {
                         const std::optional<QString> isbn = parameters.queryValue(QStringLiteral("isbn"));
                         const std::optional<QString> edit = parameters.queryValue(QStringLiteral("edit"));
                         const std::optional<qint64> row = edit ? RouteTable::parseDecimal(*edit) : std::nullopt;
                         // A map is returned for every query, never nullopt, so a bad value does
                         // not reject the route here. An address with edit=12 gives the number 12;
                         // edit=abc gives an invalid QVariant under the same key.
                         return QVariantMap{
                             {QStringLiteral("list"),
                              RouteTable::destinationList(parameters.queryValue(QStringLiteral("list")))},
                             {QStringLiteral("isbn"), isbn ? QVariant(*isbn) : QVariant()},
                             // None (a new copy) when absent or not a whole number.
                             {QStringLiteral("edit"), row ? QVariant(*row) : QVariant()},
                         };
                     }});
}

} // namespace veltrane
