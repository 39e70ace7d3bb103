#pragma once

namespace veltrane {

// "/tracking", current loans only with "?filter=current-loans".
void registerTrackingRoutes();

} // namespace veltrane
