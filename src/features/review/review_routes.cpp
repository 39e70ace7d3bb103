/*
 * Enters the two review pages in the route table, pairing each name they are pushed by with its
 * QML file under VELTRANE_QML_DIR.
 */
#include "features/review/review_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerReviewRoutes()
{
    RouteTable::addPage(QStringLiteral("LibraryRecoveryScreen"),
                        QUrl(QStringLiteral(VELTRANE_QML_DIR "LibraryRecoveryScreen.qml")));
    RouteTable::addPage(QStringLiteral("SyncConflictsScreen"),
                        QUrl(QStringLiteral(VELTRANE_QML_DIR "SyncConflictsScreen.qml")));
}

} // namespace veltrane
