#pragma once

namespace veltrane {

// "/scan-batch": the batch scan queue (its query is ignored).
void registerScanBatchRoutes();

} // namespace veltrane
