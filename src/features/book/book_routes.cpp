#include "features/book/book_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerBookRoutes()
{
    RouteTable::add({
        QStringLiteral("/book/:id"),
        QStringLiteral("BookDetailScreen"),
        QUrl(QStringLiteral(VELTRANE_QML_DIR "BookDetailScreen.qml")),
        [](const RouteParameters &parameters) -> std::optional<QVariantMap> {
            // The application builds this path only with row ids; anything
            // else is the not-found page.
            const std::optional<qint64> id =
                RouteTable::parseDecimal(parameters.path.value(QStringLiteral("id")).toString());
            if (!id)
                return std::nullopt;
            return QVariantMap{{QStringLiteral("id"), *id}};
        },
    });
}

} // namespace veltrane
