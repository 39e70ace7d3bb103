#pragma once

namespace veltrane {

// Every feature area's routes, once at start before any view is made: the
// application's entry point and the test programs call it.
void registerFeatureRoutes();

} // namespace veltrane
