#pragma once

#include <QCoroFwd>

#include <functional>

namespace veltrane {

// Starts a sync pass on the current SyncController; the task completes when
// the pass is over and never raises. The sync facet makes it; a screen takes
// it through mutationSyncTriggerOf (screen/mutation_sync.h).
using MutationSyncTrigger = std::function<QCoro::Task<void>()>;

} // namespace veltrane
