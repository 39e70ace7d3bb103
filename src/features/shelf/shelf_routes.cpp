/*
 * Registers the library route, whose callback turns the route's parameters into the property map
 * for the QML screen: fixed library texts plus the optional filter from the query.
 */
#include "features/shelf/shelf_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerShelfRoutes()
{
    RouteTable::add({
        QStringLiteral("/library"),
        QStringLiteral("ShelfScreen"),
        QUrl(QStringLiteral(VELTRANE_QML_DIR "ShelfScreen.qml")),
        [](const RouteParameters &parameters) -> std::optional<QVariantMap> {
            const std::optional<QString> filter = parameters.queryValue(QStringLiteral("filter"));
            // An absent filter becomes an invalid QVariant, which ShelfScreenModel::setFilter()
            // reads as the empty text, the same as no filter at all.
            return QVariantMap{
                {QStringLiteral("title"), QStringLiteral("Library")},
                {QStringLiteral("list"), QStringLiteral("library")},
                {QStringLiteral("emptyIcon"), QUrl(QStringLiteral("qrc:/assets/icons/menu_book_outlined.svg"))},
                {QStringLiteral("emptyTitle"), QStringLiteral("Your library is waiting")},
                {QStringLiteral("emptyMessage"), QStringLiteral("Add a book to begin.")},
                // Passed on as it is; none when absent.
                {QStringLiteral("filter"), filter ? QVariant(*filter) : QVariant()},
            };
        },
    });
}

} // namespace veltrane
