#pragma once

// For a test file that builds routes (routers, application views, shells):
// every area's routes, registered once per test program before main runs,
// as the application's main() does before making a view.
#include "features/feature_routes.h"

namespace veltrane::test {

inline const bool featureRoutesRegistered = (registerFeatureRoutes(), true);

} // namespace veltrane::test
