#pragma once

namespace veltrane {

// "/backup": backup and restore.
void registerBackupRoutes();

} // namespace veltrane
