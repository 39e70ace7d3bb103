#pragma once

// The "Inventory report" options dialog, which the shelf's export asks
// before ExportService writes. Until the report screens exist it offers
// nothing, so an export ends before it writes.

#include "data/models/inventory_report_scope.h"

#include <QStringList>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

class UiHost;

// What the dialog gives.
struct InventoryReportOptions {
    QStringList fields;
    // False: CSV.
    bool html = false;
    bool selectedOnly = false;
    InventoryReportScope scope = InventoryReportScope::all;
};

// Shows the options over the calling view, offering "Selected copies only"
// when `offerSelected`; none when cancelled.
QCoro::Task<std::optional<InventoryReportOptions>> showInventoryReportOptions(UiHost *ui, bool offerSelected);

} // namespace veltrane
