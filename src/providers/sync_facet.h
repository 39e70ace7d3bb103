#pragma once

// The registry's sync: the controller, the service of the open library, the
// trigger that local changes call and the active library's protection status.

#include "data/sync/mutation_sync_trigger.h"
#include "providers/provider_registry.h"
#include "util/json_fwd.h"

namespace veltrane {

class AccountFacet;
class LibraryFacet;
class SettingsFacet;
class SyncController;
class SyncService;
struct SyncQueueState;
template <typename T>
class StreamEntry;
template <typename Holder>
class StateHolderEntry;
template <typename T>
class TaskEntry;

class SyncFacet : public RegistryFacet {
public:
    explicit SyncFacet(ProviderRegistry &registry);
    // With `trigger` as the value of mutationSyncTriggerProvider, in place of
    // one that runs the controller: for a screen's test that counts the
    // calls and wants no pass.
    SyncFacet(ProviderRegistry &registry, MutationSyncTrigger trigger);

    // Rebuilt (scheduling a pass) when the active scope or sign-in publishes.
    StateHolderEntry<SyncController> *syncControllerProvider() const { return m_syncController; }
    // Null while no database is open; fails while the active scope has no value.
    ServiceEntry<SyncService> *syncServiceProvider() const { return m_syncService; }
    // Runs the controller of the moment: call its value after every local
    // change that queued a mutation.
    PlainEntry<MutationSyncTrigger> *mutationSyncTriggerProvider() const { return m_mutationSyncTrigger; }
    // The active library's protection record with "_scopeId" set to its id;
    // re-read whenever the sync controller's state changes.
    TaskEntry<Json> *protectionStatusProvider() const { return m_protectionStatus; }
    // The current values of syncControllerProvider and mutationSyncTriggerProvider.
    SyncController *syncController() const;
    MutationSyncTrigger mutationSyncTrigger() const;
    // The open database's queue counts (BookSyncStore::queueState), re-read
    // on every change of books and made anew for every database; loading
    // while none is open.
    StreamEntry<SyncQueueState> *queueStateProvider() const { return m_queueState; }

private:
    StateHolderEntry<SyncController> *m_syncController = nullptr;
    ServiceEntry<SyncService> *m_syncService = nullptr;
    PlainEntry<MutationSyncTrigger> *m_mutationSyncTrigger = nullptr;
    TaskEntry<Json> *m_protectionStatus = nullptr;
    StreamEntry<SyncQueueState> *m_queueState = nullptr;
};

} // namespace veltrane
