#include "data/reports/export_service.h"

#include "util/errors.h"

#include <QCoroTask>

namespace veltrane {

QCoro::Task<void> ExportService::exportDatabaseAndShare(std::shared_ptr<AppDatabase>, QStringList,
                                                        std::function<bool()>, bool, InventoryReportScope,
                                                        QRectF, std::optional<QSet<qint64>>) const
{
    throw StateError(QStringLiteral("Inventory reports are not available yet."));
    co_return;
}

} // namespace veltrane
