#pragma once

namespace veltrane {

// "/scan" with its "list".
void registerScanRoutes();

} // namespace veltrane
