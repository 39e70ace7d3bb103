#pragma once

namespace veltrane {

// The cover recovery page, pushed by the sync status tile (no path of its own).
void registerSyncRoutes();

} // namespace veltrane
