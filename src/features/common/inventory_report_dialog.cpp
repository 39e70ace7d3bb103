#include "features/common/inventory_report_dialog.h"

#include <QCoroTask>

namespace veltrane {

QCoro::Task<std::optional<InventoryReportOptions>> showInventoryReportOptions(UiHost *, bool)
{
    co_return std::nullopt;
}

} // namespace veltrane
