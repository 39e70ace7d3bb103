#pragma once

namespace veltrane {

// "/search?list=…": the online title search for a destination shelf.
void registerSearchRoutes();

} // namespace veltrane
