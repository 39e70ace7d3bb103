#pragma once

namespace veltrane {

// "/library": the library list as a page of its own.
void registerShelfRoutes();

} // namespace veltrane
