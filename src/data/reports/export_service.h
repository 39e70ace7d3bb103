#pragma once

// The inventory report's writer, which hands the report file to the share
// sheet. It belongs to the report subsystem; until that lands it refuses.

#include "data/models/inventory_report_scope.h"

#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;

// Writes inventory reports and hands them to the share sheet; stateless.
class ExportService {
public:
    ExportService() = default;

    // Writes the report of `database` to a new temporary file and opens the
    // share sheet with it, placed at `origin`. `isCurrent` is asked while
    // writing and after; false deletes the file and fails with a StateError.
    // `selectedIds`, when given, narrows the copies further.
    QCoro::Task<void> exportDatabaseAndShare(std::shared_ptr<AppDatabase> database, QStringList fields,
                                             std::function<bool()> isCurrent, bool html,
                                             InventoryReportScope scope, QRectF origin,
                                             std::optional<QSet<qint64>> selectedIds) const;
};

} // namespace veltrane
