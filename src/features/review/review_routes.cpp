#include "features/review/review_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerReviewRoutes()
{
    RouteTable::addPage(QStringLiteral("LibraryRecoveryScreen"),
                        QUrl(QStringLiteral("qrc:/Veltrane/features/review/LibraryRecoveryScreen.qml")));
    RouteTable::addPage(QStringLiteral("SyncConflictsScreen"),
                        QUrl(QStringLiteral("qrc:/Veltrane/features/review/SyncConflictsScreen.qml")));
}

} // namespace veltrane
