#pragma once

namespace veltrane {

void registerStatsRoutes();

} // namespace veltrane
