/*
 * Fetches the registry's sync trigger and launches it detached, so the caller does not wait for
 * the sync to finish. A null registry or a failed fetch gives an empty trigger, which starting
 * ignores.
 */
#include "providers/mutation_sync.h"

#include "providers/provider_registry.h"
#include "util/async.h"

#include <QDebug>

namespace veltrane {

void startMutationSync(MutationSyncTrigger trigger)
{
    if (trigger)
        detach(std::move(trigger), warnOnFailure(QStringLiteral("Sync could not start")));
}

// `who` only labels the warning; the failure itself is not passed on to the caller.
MutationSyncTrigger mutationSyncTriggerOf(const ProviderRegistry *registry, const char *who)
{
    if (!registry)
        return {};
    try {
        return registry->mutationSyncTrigger();
    } catch (const std::exception &error) {
        qWarning().noquote() << QStringLiteral("No sync trigger for %1:").arg(QLatin1String(who)) << error.what();
        return {};
    }
}

} // namespace veltrane
