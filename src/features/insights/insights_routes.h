#pragma once

namespace veltrane {

void registerInsightsRoutes();

} // namespace veltrane
