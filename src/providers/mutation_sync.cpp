#include "providers/mutation_sync.h"

#include "util/async.h"

namespace veltrane {

void startMutationSync(MutationSyncTrigger trigger)
{
    if (trigger)
        detach(std::move(trigger), warnOnFailure(QStringLiteral("Sync could not start")));
}

} // namespace veltrane
