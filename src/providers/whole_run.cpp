/*
 * Forces the theme, server address and remote configuration entries to be built at startup, rather
 * than at the moment something first reads them.
 */
#include "providers/whole_run.h"

#include "data/graph/provider_entries.h"
#include "providers/account_facet.h"
#include "providers/config_facet.h"
#include "providers/theme_facet.h"

namespace veltrane {

void startWholeRun(ProviderRegistry &registry)
{
    registry.facet<ThemeFacet>().themeModeProvider()->ensureBuilt();
    registry.facet<AccountFacet>().baseUrlProvider()->ensureBuilt();
    registry.facet<ConfigFacet>().appConfigProvider()->ensureBuilt();
}

} // namespace veltrane
