/*
 * Fetches the sync trigger when an action begins and fires it once the change is made, turning
 * failures into log lines. An empty trigger links the two halves: the first returns it on trouble,
 * the second ignores it.
 */
#include "screen/mutation_sync.h"

#include "providers/provider_registry.h"
#include "providers/sync_facet.h"
#include "screen/logging.h"
#include "util/async.h"

#include <QDebug>

namespace veltrane {

void startMutationSync(MutationSyncTrigger trigger)
{
    if (trigger)
        detach(std::move(trigger), warnOnFailure(QStringLiteral("Sync could not start")));
}

MutationSyncTrigger mutationSyncTriggerOf(const ProviderRegistry *registry, const char *who)
{
    if (!registry)
        return {};
    try {
        return registry->facet<SyncFacet>().mutationSyncTrigger();
    } catch (const std::exception &error) {
        qCWarning(lcScreens).noquote() << QStringLiteral("No sync trigger for %1:").arg(QLatin1String(who)) << error.what();
        return {};
    }
}

} // namespace veltrane
