#pragma once

// The inventory report: its options dialog and the writer that hands the
// report file to the share sheet. The writer and the dialog belong to the
// report subsystem; until it lands, the dialog offers nothing (so an export
// ends before it writes) and the writer refuses.

#include "data/models/inventory_report_scope.h"

#include <QList>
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
class UiHost;

// What the "Inventory report" options dialog gives.
struct InventoryReportOptions {
    QStringList fields;
    // False: CSV.
    bool html = false;
    bool selectedOnly = false;
    InventoryReportScope scope = InventoryReportScope::all;
};

// Shows the "Inventory report" options over the calling view, offering
// "Selected copies only" when `offerSelected`; none when cancelled.
QCoro::Task<std::optional<InventoryReportOptions>> showInventoryReportOptions(UiHost *ui, bool offerSelected);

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
