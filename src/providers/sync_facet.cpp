/*
 * Builds the graph entries behind library sync: the controller, the service for the open library,
 * the trigger for local changes, the protection record and the queue state. The entries watch the
 * active scope, database, sign-in and settings entries of other facets, so a change there reaches
 * them through the graph. The controller instead pulls its inputs through callbacks that look the
 * registry up on each call. A local change takes the trigger, which finds the controller of that
 * moment and runs a pass. The protection entry watches the controller, so it has to be added after
 * it.
 */
#include "providers/sync_facet.h"

#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/outbox/book_sync_store.h"
#include "data/settings/settings_store.h"
#include "data/api/api_client.h"
#include "data/sync/sync_controller.h"
#include "data/sync/sync_service.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "util/json.h"

#include <QCoroTask>

namespace veltrane {

namespace {

QCoro::Task<> nothingToRun()
{
    co_return;
}

// Both arguments are taken by value because the coroutine frame must own them: the store and the
// id are still needed after the wait.
QCoro::Task<Json> readProtection(std::shared_ptr<SettingsStore> settings, QString libraryId)
{
    Json record = co_await settings->libraryProtection(libraryId);
    // A library without a stored object still gets a record that takes the key below: for id "a"
    // and a null record the result is {"_scopeId": "a"}.
    if (!record.is_object())
        record = Json::object();
    record["_scopeId"] = toStd(libraryId);
    co_return record;
}

// The pass of the registry's controller of the moment, not the one of the
// first call.
MutationSyncTrigger controllerTrigger(QPointer<ProviderRegistry> registry)
{
    // The facet is looked up at call time, since this lambda is made while the SyncFacet itself is
    // still being constructed. It is no coroutine but hands on a task, hence the finished one when
    // the registry or the controller is gone.
    return [registry]() -> QCoro::Task<> {
        SyncController *controller = registry ? registry->facet<SyncFacet>().syncController() : nullptr;
        if (!controller)
            return nothingToRun();
        return controller->run();
    };
}

} // namespace

SyncFacet::SyncFacet(ProviderRegistry &registry) : SyncFacet(registry, controllerTrigger(&registry)) {}

SyncFacet::SyncFacet(ProviderRegistry &registry, MutationSyncTrigger trigger) : RegistryFacet(registry)
{
    SettingsFacet &settings = registry.facet<SettingsFacet>();
    AccountFacet &account = registry.facet<AccountFacet>();
    LibraryFacet &library = registry.facet<LibraryFacet>();
    ProviderGraph &g = graph();
    // The callbacks below hold this guarded pointer rather than the reference, so a pass that asks
    // after the registry is gone gets an empty answer.
    const QPointer<ProviderRegistry> self = registryPointer();

    // The controller reads the entries of the moment when a pass starts and
    // as it checks whether the pass still belongs to them, never inside a
    // build.
    SyncController::Inputs syncInputs;
    syncInputs.activeScope = [self]() -> std::optional<LibraryScope> {
        if (!self)
            return std::nullopt;
        const AsyncValue<LibraryScope> &scope = self->facet<LibraryFacet>().activeLibraryScopeProvider()->state();
        // Only a settled value counts: while the scope is loading or failed the controller sees no
        // library, even if the entry still keeps an earlier one.
        if (scope.state() != AsyncState::value)
            return std::nullopt;
        return scope.value();
    };
    syncInputs.session = [self]() -> std::optional<AuthSession> {
        AuthController *auth = self ? self->facet<AccountFacet>().authController() : nullptr;
        return auth ? auth->session() : std::nullopt;
    };
    syncInputs.syncService = [self]() -> std::shared_ptr<SyncService> {
        if (!self)
            return nullptr;
        // The service entry fails while the scope has no value, and reading it then throws; the
        // controller gets null for that as it does for a closed database.
        try {
            return self->facet<SyncFacet>().syncServiceProvider()->value();
        } catch (...) {
            return nullptr; // no library loaded: nothing to sync
        }
    };
    syncInputs.settings = [self]() -> std::shared_ptr<SettingsStore> {
        if (!self)
            return nullptr;
        try {
            return self->facet<SettingsFacet>().settingsStore();
        } catch (...) {
            return nullptr;
        }
    };
    syncInputs.nowMs = [self] { return self ? self->now().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch(); };
    syncInputs.wait = options().syncRetryWait;

    auto *scope = library.activeLibraryScopeProvider();
    auto *auth = account.authControllerProvider();
    m_syncController = add(new StateHolderEntry<SyncController>(
        g, QStringLiteral("syncControllerProvider"), std::make_unique<SyncController>(std::move(syncInputs)),
        &SyncController::stateChanged, [scope, auth](SyncController &controller, EntryReader &r) {
            // Rebuilt (scheduling a pass) on every change of the active
            // library or of the sign-in state.
            r.watch(scope);
            // The auth entry is watched only for its changes; the session itself is read through
            // the input above when the controller asks for it.
            r.watch(auth);
            controller.build();
        }));

    auto *database = library.databaseProvider();
    auto *api = account.apiClientProvider();
    auto *settingsStore = settings.settingsStoreProvider();
    m_syncService = add(new ServiceEntry<SyncService>(
        g, QStringLiteral("syncServiceProvider"),
        [scope, database, api, settingsStore](EntryReader &r) -> std::shared_ptr<SyncService> {
            // Without a scope value this throws and the entry fails, whereas a missing database
            // below gives a null service. The API client and the settings store are watched only
            // once a database is there.
            LibraryScope active = requireScope(r.watch(scope));
            std::shared_ptr<AppDatabase> db = r.watch(database);
            if (!db)
                return nullptr;
            return std::make_shared<SyncService>(r.watch(api), db, r.watch(settingsStore), std::move(active),
                                                 r.stillAlive());
        }));

    m_mutationSyncTrigger = add(new PlainEntry<MutationSyncTrigger>(
        g, QStringLiteral("mutationSyncTriggerProvider"),
        [trigger = std::move(trigger)](EntryReader &) { return trigger; }));

    // Re-read whenever the sync controller's state changes.
    m_protectionStatus = add(new TaskEntry<Json>(
        g, QStringLiteral("protectionStatusProvider"),
        [this, scope, settingsStore](EntryReader &r) -> std::optional<QCoro::Task<Json>> {
            // Watched before the early returns below, so that the dependency on the controller
            // holds even while no library is settled.
            r.watch(m_syncController);
            const AsyncValue<LibraryScope> &active = r.watch(scope);
            // Waits for the active library: a failed scope fails this entry.
            if (active.state() == AsyncState::failure)
                std::rethrow_exception(active.error());
            // No task yet: the entry stays loading, and the watch on the scope brings it back here
            // once a library has settled.
            if (active.state() != AsyncState::value)
                return std::nullopt;
            return readProtection(r.watch(settingsStore), active.value().id());
        }));

    using Queue = StreamEntry<SyncQueueState>;
    m_queueState = add(new Queue(g, QStringLiteral("queueStateProvider"),
                                 [database](EntryReader &r) -> std::optional<Queue::Followed> {
                                     std::shared_ptr<AppDatabase> db = r.watch(database);
                                     // Without a database there is nothing to follow; the watch on
                                     // the database entry runs this again when one opens.
                                     if (!db)
                                         return std::nullopt;
                                     auto stream = db->watch<SyncQueueState>(
                                         {QStringLiteral("books")},
                                         [](Connection &c) { return BookSyncStore::queueState(c); });
                                     // The database goes along with the stream that was drawn from
                                     // it, and a new database leads to a new pair.
                                     return Queue::Followed{std::move(stream), db};
                                 }));
}

SyncController *SyncFacet::syncController() const
{
    return m_syncController->holder();
}

MutationSyncTrigger SyncFacet::mutationSyncTrigger() const
{
    return m_mutationSyncTrigger->value();
}

} // namespace veltrane
