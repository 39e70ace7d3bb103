#pragma once

namespace veltrane {

// "/tools": the collection tools hub.
void registerToolsRoutes();

} // namespace veltrane
