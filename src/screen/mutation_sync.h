#pragma once

// The one path that starts a sync pass after a local change.

#include "data/sync/mutation_sync_trigger.h"

namespace veltrane {

class ProviderRegistry;

// Starts the pass without waiting for it (nothing for an empty trigger): the
// pass reports its own outcome through the sync controller; a trigger that
// fails to start is logged.
void startMutationSync(MutationSyncTrigger trigger);

// The registry's trigger, taken when an action begins; empty (and logged as
// `who`'s) when there is no registry or it cannot give one, so the action
// goes on without a sync rather than fail.
MutationSyncTrigger mutationSyncTriggerOf(const ProviderRegistry *registry, const char *who);

} // namespace veltrane
