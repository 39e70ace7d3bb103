#include "features/backup/backup_routes.h"

#include "app/route_table.h"

namespace veltrane {

void registerBackupRoutes()
{
    RouteTable::add({QStringLiteral("/backup"), QStringLiteral("BackupScreen"),
                     QUrl(QStringLiteral("qrc:/Veltrane/features/backup/BackupScreen.qml")), {}});
}

} // namespace veltrane
