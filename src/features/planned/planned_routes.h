#pragma once

namespace veltrane {

// The routes of screens whose areas are not built yet: each opens the route
// placeholder page with the fields its screen will take. An area that builds
// its screen registers the route itself (same pattern, with its QML file),
// which replaces the placeholder since these come first; its entry then
// leaves this list.
void registerPlannedRoutes();

} // namespace veltrane
