// The registry's sync entries and the services bound to the open library.

#include "data/account/auth_controller.h"
#include "data/api/api_client.h"
#include "data/books/book_repository.h"
#include "data/covers/cover_asset_store.h"
#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "data/feeds/native_feed_service.h"
#include "data/feeds/notification_service.h"
#include "data/imports/import_service.h"
#include "data/lookup/scan_batch_store.h"
#include "data/movements/movement_service.h"
#include "data/reports/export_service.h"
#include "data/series/collection_service.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "data/sync/sync_service.h"
#include "data/value/valuation_service.h"
#include "providers/registry_entries.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QFileInfo>

namespace veltrane {

namespace {

// A service that refers to its database (or repository) by reference keeps
// that object alive for as long as the service itself lives.
template <typename Service, typename Owner, typename... Args>
std::shared_ptr<Service> makeOver(std::shared_ptr<Owner> owner, Args &&...args)
{
    // A null owner gives a null service, so the repository, movement and cover recovery entries
    // hold null, not a service over nothing, while there is no database.
    if (!owner)
        return nullptr;
    Service *service = new Service(*owner, std::forward<Args>(args)...);
    // The deleter's captured copy of owner is what keeps the referenced object alive. It is let go
    // only after delete has run, so the service's destructor can still use the reference. Building
    // with make_shared here would drop that guarantee.
    return std::shared_ptr<Service>(service, [owner](Service *s) { delete s; });
}

// Gives the sync trigger a task to return when there is no controller, so its callers can await
// the result without a special case.
QCoro::Task<> nothingToRun()
{
    // This statement is what makes the function a coroutine and so produces the task.
    co_return;
}

// The scope the library-bound services are made for: the active one, or the
// one it offered before it started recomputing.
LibraryScope requireScope(const AsyncValue<LibraryScope> &state)
{
    // The value is checked before the error, so a state that carries both still yields its scope.
    // A reload with the old library in place therefore does not fail the services.
    if (!state.hasValue()) {
        // The original error is passed on, so an entry built on the scope fails with the real
        // cause. The StateError below is left for a scope that has neither value nor error yet.
        if (state.hasError())
            std::rethrow_exception(state.error());
        throw StateError(QStringLiteral("No library is open yet."));
    }
    return state.value();
}

// For "/data/libraries/a/library.sqlite" this gives "/data/libraries/a". Only the path is worked
// on, so the file need not exist yet.
QString folderOf(const QString &databaseFile)
{
    return QFileInfo(databaseFile).absolutePath();
}

} // namespace

void ProviderRegistry::Entries::addLibraryServices()
{
    ProviderGraph &g = *graph;
    // Turns null once the registry is destroyed. The sync inputs and the trigger capture it by
    // value and test it on each call, since they may be called after the registry has gone.
    const QPointer<ProviderRegistry> self = registry;

    // --- Sync -------------------------------------------------------------------------
    // The controller reads the entries of the moment when a pass starts and
    // as it checks whether the pass still belongs to them, never inside a
    // build.
    SyncController::Inputs syncInputs;
    // Stricter than requireScope: a scope that is loading again counts as none here, even if it
    // still offers the old library. A pass therefore cannot take a library that is being switched
    // away from as the active one.
    syncInputs.activeScope = [self]() -> std::optional<LibraryScope> {
        if (!self)
            return std::nullopt;
        const AsyncValue<LibraryScope> &scope = self->activeLibraryScopeProvider()->state();
        if (scope.state() != AsyncState::value)
            return std::nullopt;
        return scope.value();
    };
    // No registry, no controller and no sign-in all come out as an empty session.
    syncInputs.session = [self]() -> std::optional<AuthSession> {
        AuthController *auth = self ? self->authController() : nullptr;
        return auth ? auth->session() : std::nullopt;
    };
    syncInputs.syncService = [self]() -> std::shared_ptr<SyncService> {
        if (!self)
            return nullptr;
        // Building the service raises when requireScope finds no scope. The catch turns any such
        // failure into null, the same answer as for a service built without a database.
        try {
            return self->syncServiceProvider()->value();
        } catch (...) {
            return nullptr; // no library loaded: nothing to sync
        }
    };
    syncInputs.settings = [self]() -> std::shared_ptr<SettingsStore> {
        if (!self)
            return nullptr;
        try {
            return self->settingsStore();
        } catch (...) {
            return nullptr;
        }
    };
    // Milliseconds since the epoch in both branches; the system clock stands in only when the
    // registry and its own clock are gone.
    syncInputs.nowMs = [self] { return self ? self->now().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch(); };
    syncInputs.wait = options.syncRetryWait;

    // The inputs are moved into the controller here, so every field of syncInputs has to be set
    // above this statement.
    syncController = add(new StateHolderEntry<SyncController>(
        g, QStringLiteral("syncControllerProvider"), std::make_unique<SyncController>(std::move(syncInputs)),
        &SyncController::stateChanged, [this](SyncController &controller, EntryReader &r) {
            // Rebuilt (scheduling a pass) on every change of the active
            // library or of the sign-in state.
            r.watch(activeLibraryScope);
            // Both watch results are dropped on purpose: watching only ties the rebuild to these
            // entries. The controller fetches the values itself through the inputs set above.
            r.watch(authController);
            controller.build();
        }));

    syncService = add(new Plain<SyncService>(
        g, QStringLiteral("syncServiceProvider"), [this](EntryReader &r) -> std::shared_ptr<SyncService> {
            // The scope comes first, so a missing library fails the entry, while a null database
            // below only gives a null service.
            LibraryScope scope = requireScope(r.watch(activeLibraryScope));
            std::shared_ptr<AppDatabase> db = r.watch(database);
            if (!db)
                return nullptr;
            return std::make_shared<SyncService>(r.watch(apiClient), db, r.watch(settingsStore), std::move(scope),
                                                 r.stillAlive());
        }));

    // The build watches nothing, so the function handed out need not be replaced on a library
    // switch or sign-in. It looks up the controller anew on each call instead.
    mutationSyncTrigger = add(new PlainEntry<MutationSyncTrigger>(
        g, QStringLiteral("mutationSyncTriggerProvider"), [self](EntryReader &) -> MutationSyncTrigger {
            return [self]() -> QCoro::Task<> {
                // The controller of the moment, not the one of the first call.
                SyncController *controller = self ? self->syncController() : nullptr;
                if (!controller)
                    return nothingToRun();
                return controller->run();
            };
        }));

    collectionService = add(new Plain<CollectionService>(
        g, QStringLiteral("collectionServiceProvider"), [this](EntryReader &r) {
            // Needs the scope but not the database, so unlike the sync and valuation services it
            // has no null result: it is either built or fails.
            LibraryScope scope = requireScope(r.watch(activeLibraryScope));
            return std::make_shared<CollectionService>(r.watch(apiClient), r.watch(settingsStore), std::move(scope),
                                                       r.stillAlive());
        }));

    valuationService = add(new Plain<ValuationService>(
        g, QStringLiteral("valuationServiceProvider"), [this](EntryReader &r) -> std::shared_ptr<ValuationService> {
            // Same order as for the sync service: no scope raises, no database gives null.
            LibraryScope scope = requireScope(r.watch(activeLibraryScope));
            std::shared_ptr<AppDatabase> db = r.watch(database);
            if (!db)
                return nullptr;
            return std::make_shared<ValuationService>(db, r.watch(apiClient), r.watch(settingsStore),
                                                      std::move(scope), r.stillAlive());
        }));

    // --- On the open database -----------------------------------------------------------
    bookRepository = add(new Plain<BookRepository>(g, QStringLiteral("bookRepositoryProvider"), [this](EntryReader &r) {
        // Watching the database ties the repository to it: a new database means a new repository,
        // while holders of the old one keep the old database alive through makeOver.
        return makeOver<BookRepository>(r.watch(database));
    }));

    movementService = add(new Plain<MovementService>(
        g, QStringLiteral("movementServiceProvider"),
        [this](EntryReader &r) { return makeOver<MovementService>(r.watch(database)); }));

    coverAssetStore = add(new Plain<CoverAssetStore>(
        g, QStringLiteral("coverAssetStoreProvider"), [this](EntryReader &r) -> std::shared_ptr<CoverAssetStore> {
            // Every new file value, also one with the same path.
            const auto &file = r.watch(libraryDatabaseFile, [this] {
                                    // True only for a settled value, so the loading phase of a
                                    // library switch does not meet the condition, nor does a
                                    // failed file lookup.
                                    return libraryDatabaseFile->state().state() == AsyncState::value;
                                }).valueOrNone();
            // Without a file there is no folder to keep covers in, so the entry holds null.
            if (!file)
                return nullptr;
            // The store gets the library's folder, not the database file:
            // libraries/<id>/library.sqlite leads to libraries/<id>.
            return std::make_shared<CoverAssetStore>(folderOf(*file));
        }));

    scanBatchStore = add(new Plain<ScanBatchStore>(
        g, QStringLiteral("scanBatchStoreProvider"), [this](EntryReader &r) -> std::shared_ptr<ScanBatchStore> {
            auto db = r.watch(database);
            // The constructor takes the shared pointer itself, so make_shared is enough here and
            // in the two entries below; makeOver is for services that take a reference.
            return db ? std::make_shared<ScanBatchStore>(db) : nullptr;
        }));

    notificationService = add(new Plain<NotificationService>(
        g, QStringLiteral("notificationServiceProvider"),
        [this](EntryReader &r) -> std::shared_ptr<NotificationService> {
            auto db = r.watch(database);
            return db ? std::make_shared<NotificationService>(db) : nullptr;
        }));

    nativeFeedService = add(new Plain<NativeFeedService>(
        g, QStringLiteral("nativeFeedServiceProvider"), [this](EntryReader &r) -> std::shared_ptr<NativeFeedService> {
            auto db = r.watch(database);
            return db ? std::make_shared<NativeFeedService>(db) : nullptr;
        }));

    // Rebuilt on every library switch, with the database.
    coverRecoveryService = add(new Plain<CoverRecoveryService>(
        g, QStringLiteral("coverRecoveryServiceProvider"),
        [this](EntryReader &r) { return makeOver<CoverRecoveryService>(r.watch(database)); }));

    importService = add(new Plain<ImportService>(
        g, QStringLiteral("importServiceProvider"), [this](EntryReader &r) -> std::shared_ptr<ImportService> {
            // Built over the repository entry, not the database, so both work on the same
            // repository object. Null travels down the chain: no database, no repository, no
            // import service.
            auto repository = r.watch(bookRepository);
            return repository ? std::make_shared<ImportService>(repository) : nullptr;
        }));

    // Whole run: no inputs.
    exportService = add(new Plain<ExportService>(g, QStringLiteral("exportServiceProvider"),
                                                 [](EntryReader &) { return std::make_shared<ExportService>(); }));
}

} // namespace veltrane
