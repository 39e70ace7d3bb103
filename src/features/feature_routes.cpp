/*
 * Registers the routes of the feature areas by calling one function for each, placeholders first.
 */
#include "features/feature_routes.h"

#include "features/add/add_routes.h"
#include "features/account/account_routes.h"
#include "features/batch/batch_routes.h"
#include "features/book/book_routes.h"
#include "features/inbox/inbox_routes.h"
#include "features/planned/planned_routes.h"
#include "features/scan/scan_routes.h"
#include "features/search/search_routes.h"
#include "features/settings/settings_routes.h"
#include "features/shelf/shelf_routes.h"
#include "features/shell/shell_routes.h"
#include "features/welcome/welcome_routes.h"

namespace veltrane {

void registerFeatureRoutes()
{
    // The placeholders first: an area's own registration of a pattern
    // replaces its placeholder where it stands.
    registerPlannedRoutes();
    // A new area's call belongs below registerPlannedRoutes(). Placed above it, its patterns would
    // be registered before the placeholders they are meant to replace, and the order that the
    // replacement relies on would be lost.
    registerShellRoutes();
    registerAccountRoutes();
    registerShelfRoutes();
    registerWelcomeRoutes();
    registerSettingsRoutes();
    registerScanRoutes();
    registerBatchRoutes();
    registerSearchRoutes();
    registerInboxRoutes();
    registerAddRoutes();
    registerBookRoutes();
}

} // namespace veltrane
