#include "features/feature_routes.h"

#include "features/planned/planned_routes.h"
#include "features/shelf/shelf_routes.h"
#include "features/shell/shell_routes.h"

namespace veltrane {

void registerFeatureRoutes()
{
    registerShellRoutes();
    registerShelfRoutes();
    registerPlannedRoutes();
}

} // namespace veltrane
