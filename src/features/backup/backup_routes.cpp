/*
 * Ties "/backup" to its name and QML page, with no function for reading parameters.
 */
#include "features/backup/backup_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerBackupRoutes()
{
    RouteTable::add({QStringLiteral("/backup"), QStringLiteral("BackupScreen"),
                     QUrl(QStringLiteral(VELTRANE_QML_DIR "BackupScreen.qml")), {}});
}

} // namespace veltrane
