#include "providers/provider_registry.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/models/book.h"
#include "data/models/book_info.h"
#include "data/models/book_value_state.h"
#include "data/models/library_scope.h"
#include "data/models/shelf_query.h"
#include "data/books/book_repository.h"
#include "data/value/affiliate_service.h"
#include "data/sync/api_client.h"
#include "data/config/app_config_notifier.h"
#include "data/account/auth_controller.h"
#include "data/account/auth_service.h"
#include "data/account/base_url_notifier.h"
#include "data/lookup/book_lookup_service.h"
#include "data/series/collection_service.h"
#include "data/covers/cover_asset_store.h"
#include "data/lookup/enrichment_service.h"
#include "data/reports/export_service.h"
#include "platform/https_policy.h"
#include "data/imports/import_service.h"
#include "data/libraries/library_scope_store.h"
#include "data/movements/movement_service.h"
#include "data/feeds/native_feed_service.h"
#include "data/feeds/notification_service.h"
#include "data/config/remote_config_service.h"
#include "data/lookup/scan_batch_store.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "data/sync/sync_service.h"
#include "data/value/valuation_service.h"
#include "platform/documents_dir.h"
#include "platform/keyring.h"
#include "platform/secure_store.h"
#include "data/graph/family.h"
#include "data/graph/provider_entries.h"
#include "providers/startup_chain.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "providers/theme_mode_notifier.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroTask>
#include <QDebug>
#include <QFileInfo>
#include <QPointer>

#include <vector>

namespace veltrane {

namespace {

template <typename T>
using Plain = PlainEntry<std::shared_ptr<T>>;

// A service that refers to its database (or repository) by reference keeps
// that object alive for as long as the service itself lives.
template <typename Service, typename Owner, typename... Args>
std::shared_ptr<Service> makeOver(std::shared_ptr<Owner> owner, Args &&...args)
{
    if (!owner)
        return nullptr;
    Service *service = new Service(*owner, std::forward<Args>(args)...);
    return std::shared_ptr<Service>(service, [owner](Service *s) { delete s; });
}

QCoro::Task<> nothingToRun()
{
    co_return;
}

// The sign-in state's build: the stored session, read once through the
// account service. A result that arrives after another state was published
// (a sign-in, an expiry) is dropped.
QCoro::Task<> loadSession(QPointer<AuthController> auth, std::shared_ptr<AuthService> service,
                          std::shared_ptr<quint64> publications, quint64 expected)
{
    AuthController::State result = AuthController::State::data(std::nullopt);
    try {
        result = AuthController::State::data(co_await service->currentSession());
    } catch (...) {
        result = AuthController::State::failure(std::current_exception());
    }
    if (!auth || *publications != expected)
        co_return;
    auth->publish(std::move(result));
}

// The API client's unauthorised-reply hook: forget the stored sign-in only
// when it still carries the refused token, and tell the sign-in state only
// while the client that saw the refusal is still the registry's.
QCoro::Task<> onUnauthorized(std::shared_ptr<SettingsStore> settings, QPointer<ProviderRegistry> registry,
                             StillAliveCheck clientAlive, std::optional<QString> token)
{
    if (!token || !settings)
        co_return;
    const bool cleared = co_await settings->expireToken(*token);
    if (!cleared || !clientAlive() || !registry)
        co_return;
    if (AuthController *auth = registry->authController())
        auth->sessionExpired();
}

QCoro::Task<Json> readProtection(std::shared_ptr<SettingsStore> settings, QString libraryId)
{
    Json record = co_await settings->libraryProtection(libraryId);
    if (!record.is_object())
        record = Json::object();
    record["_scopeId"] = toStd(libraryId);
    co_return record;
}

// Settings that could not be opened leave the holders that only read or
// write single values without them; the failure shows where they are needed.
std::shared_ptr<SettingsStore> settingsOrNull(PlainEntry<std::shared_ptr<SettingsStore>> *entry)
{
    if (entry->hasError()) {
        qWarning().noquote() << "Settings are unavailable:" << errorText(entry->error());
        return nullptr;
    }
    return entry->value();
}

QString folderOf(const QString &databaseFile)
{
    return QFileInfo(databaseFile).absolutePath();
}

// The scope the library-bound services are made for: the active one, or the
// one it offered before it started recomputing.
LibraryScope requireScope(ActiveLibraryScopeProvider *entry)
{
    const AsyncValue<LibraryScope> &state = entry->state();
    if (!state.hasValue()) {
        if (state.hasError())
            std::rethrow_exception(state.error());
        throw StateError(QStringLiteral("No library is open yet."));
    }
    return state.value();
}

} // namespace

struct ProviderRegistry::Entries {
    Options options;
    // Every entry in creation order (inputs before their dependents).
    std::vector<std::unique_ptr<ProviderNode>> owned;

    template <typename Node>
    Node *add(Node *node)
    {
        owned.emplace_back(node);
        return node;
    }

    QNetworkAccessManager *httpClient() const
    {
        return options.httpClient ? options.httpClient() : newHttpClient();
    }

    Plain<SettingsStore> *settingsStore = nullptr;
    LibraryScopeStoreProvider *libraryScopeStore = nullptr;
    StateHolderEntry<BaseUrlNotifier> *baseUrl = nullptr;
    Plain<ApiClient> *apiClient = nullptr;
    Plain<AuthService> *authService = nullptr;
    StateHolderEntry<AuthController> *authController = nullptr;
    StateHolderEntry<LibrarySelection> *librarySelection = nullptr;
    ActiveLibraryScopeProvider *activeLibraryScope = nullptr;
    LibraryDatabaseFileProvider *libraryDatabaseFile = nullptr;
    Plain<AppDatabase> *database = nullptr;
    StateHolderEntry<SyncController> *syncController = nullptr;
    Plain<SyncService> *syncService = nullptr;
    PlainEntry<MutationSyncTrigger> *mutationSyncTrigger = nullptr;
    Plain<CollectionService> *collectionService = nullptr;
    Plain<ValuationService> *valuationService = nullptr;
    Plain<BookRepository> *bookRepository = nullptr;
    Plain<MovementService> *movementService = nullptr;
    Plain<CoverAssetStore> *coverAssetStore = nullptr;
    Plain<ScanBatchStore> *scanBatchStore = nullptr;
    Plain<NotificationService> *notificationService = nullptr;
    Plain<NativeFeedService> *nativeFeedService = nullptr;
    Plain<ImportService> *importService = nullptr;
    Plain<ExportService> *exportService = nullptr;
    Plain<RemoteConfigService> *remoteConfigService = nullptr;
    StateHolderEntry<AppConfigNotifier> *appConfig = nullptr;
    Plain<BookLookupService> *lookupService = nullptr;
    Plain<AffiliateService> *affiliateService = nullptr;
    Plain<EnrichmentService> *enrichmentService = nullptr;
    StateHolderEntry<ThemeModeNotifier> *themeMode = nullptr;
    StreamEntry<QList<Book>> *library = nullptr;
    StreamEntry<QList<Book>> *wishlist = nullptr;
    StreamEntry<QList<Book>> *seriesBooks = nullptr;
    TaskEntry<Json> *protectionStatus = nullptr;

    std::unique_ptr<Family<qint64, StreamEntry<std::optional<Book>>>> bookById;
    std::unique_ptr<Family<QString, StreamEntry<BookValueState>>> bookValue;
    std::unique_ptr<Family<QString, TaskEntry<std::optional<BookInfo>>>> bookLookup;
    std::unique_ptr<Family<ShelfQuery, StreamEntry<ShelfPage>>> shelfPage;

    // The path the open database was made for.
    std::optional<QString> databasePath;
    // Publications of the sign-in state, so its build's late result can tell
    // whether anything came after it.
    std::shared_ptr<quint64> authPublications = std::make_shared<quint64>(0);
};

namespace {

QCoro::Task<void> runSyncDetached(MutationSyncTrigger trigger)
{
    try {
        co_await trigger();
    } catch (const std::exception &error) {
        qWarning().noquote() << "Sync could not start:" << error.what();
    }
}

} // namespace

void startMutationSync(MutationSyncTrigger trigger)
{
    if (trigger)
        runSyncDetached(std::move(trigger));
}

ProviderRegistry::ProviderRegistry(QObject *parent) : ProviderRegistry(Options{}, parent) {}

ProviderRegistry::ProviderRegistry(Options options, QObject *parent)
    : QObject(parent), m_graph(std::make_unique<ProviderGraph>()), m_entries(std::make_unique<Entries>())
{
    Entries &e = *m_entries;
    ProviderGraph &g = *m_graph;
    e.options = std::move(options);
    if (!e.options.documentsDirectory)
        e.options.documentsDirectory = [] { return documentsDirectory(); };
    const QPointer<ProviderRegistry> self(this);
    Entries *entries = m_entries.get();

    // --- Whole run: settings and library folders ------------------------------
    e.settingsStore = e.add(new Plain<SettingsStore>(g, QStringLiteral("settingsStoreProvider"),
                                                     [entries](const StillAliveCheck &) {
                                                         std::shared_ptr<SecureStore> store =
                                                             entries->options.secureStore;
                                                         if (!store)
                                                             store = std::make_shared<SealedFileStore>(
                                                                 entries->options.documentsDirectory(),
                                                                 std::make_shared<SystemKeyring>());
                                                         return std::make_shared<SettingsStore>(store);
                                                     }));
    e.libraryScopeStore = e.add(new LibraryScopeStoreProvider(g, e.options.documentsDirectory));

    // --- Server address, API client, account ------------------------------------
    e.baseUrl = e.add(new StateHolderEntry<BaseUrlNotifier>(
        g, QStringLiteral("baseUrlProvider"),
        std::make_unique<BaseUrlNotifier>(settingsOrNull(e.settingsStore),
                                          [self] { return self ? self->authController() : nullptr; }),
        &BaseUrlNotifier::valueChanged, [](BaseUrlNotifier &n) { n.build(); }));

    e.apiClient = e.add(new Plain<ApiClient>(
        g, QStringLiteral("apiClientProvider"), [entries, self](const StillAliveCheck &alive) {
            QString base = entries->baseUrl->holder()->value();
            if (base.isEmpty())
                base = BaseUrlNotifier::builtInOrigin();
            std::shared_ptr<SettingsStore> settings = self ? self->settingsStore() : nullptr;
            ApiClient::UnauthorizedHook hook = [settings, self, alive](std::optional<QString> token) {
                return onUnauthorized(settings, self, alive, std::move(token));
            };
            return std::make_shared<ApiClient>(base, entries->httpClient(), std::move(hook));
        }));
    e.apiClient->subscribe(e.baseUrl);

    e.authService = e.add(new Plain<AuthService>(g, QStringLiteral("authServiceProvider"),
                                                 [entries, self](const StillAliveCheck &) {
                                                     return std::make_shared<AuthService>(
                                                         entries->apiClient->value(), self->settingsStore());
                                                 }));
    e.authService->subscribe(e.apiClient);
    e.authService->subscribe(e.settingsStore);

    {
        auto controller = std::make_unique<AuthController>();
        connect(controller.get(), &AuthController::stateChanged, this, [entries] { ++*entries->authPublications; });
        e.authController = e.add(new StateHolderEntry<AuthController>(
            g, QStringLiteral("authControllerProvider"), std::move(controller), &AuthController::stateChanged,
            [entries](AuthController &auth) {
                // Whole run: read the account service once, when first built.
                std::shared_ptr<AuthService> service;
                try {
                    service = entries->authService->value();
                } catch (...) {
                    auth.publish(AuthController::State::failure(std::current_exception()));
                    return;
                }
                auth.publish(AuthController::State::loading());
                loadSession(QPointer<AuthController>(&auth), service, entries->authPublications,
                            *entries->authPublications);
            }));
    }

    // --- The start-up chain ---------------------------------------------------------
    e.librarySelection = e.add(new StateHolderEntry<LibrarySelection>(
        g, QStringLiteral("librarySelectionProvider"), std::make_unique<LibrarySelection>(),
        &LibrarySelection::changed, [](LibrarySelection &selection) {
            // Every change of the sign-in state drops the pick.
            selection.reset();
        }));
    e.librarySelection->subscribe(e.authController);
    e.activeLibraryScope =
        e.add(new ActiveLibraryScopeProvider(g, e.librarySelection, e.authController, e.libraryScopeStore));
    e.libraryDatabaseFile = e.add(new LibraryDatabaseFileProvider(g, e.activeLibraryScope, e.libraryScopeStore));

    // --- The open database: one per path ------------------------------------------
    e.database = e.add(new Plain<AppDatabase>(
        g, QStringLiteral("databaseProvider"),
        [entries](const StillAliveCheck &) -> std::shared_ptr<AppDatabase> {
            entries->databasePath = entries->libraryDatabaseFile->state().valueOrNone();
            if (!entries->databasePath)
                return nullptr;
            // The file opens with the first query, not here.
            return std::make_shared<AppDatabase>(*entries->databasePath);
        },
        [](std::shared_ptr<AppDatabase> &db) {
            if (db)
                db->close();
        }));
    e.database->subscribe(e.libraryDatabaseFile, [entries] {
        // Only the path counts: a new state of the file entry with the same
        // path keeps the database.
        return entries->libraryDatabaseFile->state().valueOrNone() != entries->databasePath;
    });

    // --- Sync -------------------------------------------------------------------------
    e.syncController = e.add(new StateHolderEntry<SyncController>(
        g, QStringLiteral("syncControllerProvider"), std::make_unique<SyncController>(),
        &SyncController::stateChanged, [](SyncController &controller) { controller.build(); }));
    e.syncController->subscribe(e.activeLibraryScope);
    e.syncController->subscribe(e.authController);

    e.syncService = e.add(new Plain<SyncService>(
        g, QStringLiteral("syncServiceProvider"),
        [entries, self](const StillAliveCheck &alive) -> std::shared_ptr<SyncService> {
            LibraryScope scope = requireScope(entries->activeLibraryScope);
            std::shared_ptr<AppDatabase> db = entries->database->value();
            if (!db)
                return nullptr;
            return std::make_shared<SyncService>(entries->apiClient->value(), db, self->settingsStore(),
                                                 std::move(scope), alive);
        }));
    e.syncService->subscribe(e.apiClient);
    e.syncService->subscribe(e.database);
    e.syncService->subscribe(e.settingsStore);
    e.syncService->subscribe(e.activeLibraryScope);

    e.mutationSyncTrigger = e.add(new PlainEntry<MutationSyncTrigger>(
        g, QStringLiteral("mutationSyncTriggerProvider"), [self](const StillAliveCheck &) -> MutationSyncTrigger {
            return [self]() -> QCoro::Task<> {
                // The controller of the moment, not the one of the first call.
                SyncController *controller = self ? self->syncController() : nullptr;
                if (!controller)
                    return nothingToRun();
                return controller->run();
            };
        }));

    e.collectionService = e.add(new Plain<CollectionService>(
        g, QStringLiteral("collectionServiceProvider"), [entries, self](const StillAliveCheck &alive) {
            LibraryScope scope = requireScope(entries->activeLibraryScope);
            return std::make_shared<CollectionService>(entries->apiClient->value(), self->settingsStore(),
                                                       std::move(scope), alive);
        }));
    e.collectionService->subscribe(e.apiClient);
    e.collectionService->subscribe(e.settingsStore);
    e.collectionService->subscribe(e.activeLibraryScope);

    e.valuationService = e.add(new Plain<ValuationService>(
        g, QStringLiteral("valuationServiceProvider"),
        [entries, self](const StillAliveCheck &alive) -> std::shared_ptr<ValuationService> {
            LibraryScope scope = requireScope(entries->activeLibraryScope);
            std::shared_ptr<AppDatabase> db = entries->database->value();
            if (!db)
                return nullptr;
            return std::make_shared<ValuationService>(db, entries->apiClient->value(), self->settingsStore(),
                                                      std::move(scope), alive);
        }));
    e.valuationService->subscribe(e.database);
    e.valuationService->subscribe(e.apiClient);
    e.valuationService->subscribe(e.settingsStore);
    e.valuationService->subscribe(e.activeLibraryScope);

    // --- Library-bound services -------------------------------------------------------
    e.bookRepository = e.add(new Plain<BookRepository>(
        g, QStringLiteral("bookRepositoryProvider"),
        [entries](const StillAliveCheck &) { return makeOver<BookRepository>(entries->database->value()); }));
    e.bookRepository->subscribe(e.database);

    e.movementService = e.add(new Plain<MovementService>(
        g, QStringLiteral("movementServiceProvider"),
        [entries](const StillAliveCheck &) { return makeOver<MovementService>(entries->database->value()); }));
    e.movementService->subscribe(e.database);

    e.coverAssetStore = e.add(new Plain<CoverAssetStore>(
        g, QStringLiteral("coverAssetStoreProvider"),
        [entries](const StillAliveCheck &) -> std::shared_ptr<CoverAssetStore> {
            const auto &file = entries->libraryDatabaseFile->state().valueOrNone();
            if (!file)
                return nullptr;
            return std::make_shared<CoverAssetStore>(folderOf(*file));
        }));
    e.coverAssetStore->subscribe(e.libraryDatabaseFile, [entries] {
        // Every new file value, also one with the same path.
        return entries->libraryDatabaseFile->state().state() == AsyncState::value;
    });

    e.scanBatchStore = e.add(new Plain<ScanBatchStore>(
        g, QStringLiteral("scanBatchStoreProvider"), [entries](const StillAliveCheck &) -> std::shared_ptr<ScanBatchStore> {
            auto db = entries->database->value();
            return db ? std::make_shared<ScanBatchStore>(db) : nullptr;
        }));
    e.scanBatchStore->subscribe(e.database);

    e.notificationService = e.add(new Plain<NotificationService>(
        g, QStringLiteral("notificationServiceProvider"),
        [entries](const StillAliveCheck &) -> std::shared_ptr<NotificationService> {
            auto db = entries->database->value();
            return db ? std::make_shared<NotificationService>(db) : nullptr;
        }));
    e.notificationService->subscribe(e.database);

    e.nativeFeedService = e.add(new Plain<NativeFeedService>(
        g, QStringLiteral("nativeFeedServiceProvider"),
        [entries](const StillAliveCheck &) -> std::shared_ptr<NativeFeedService> {
            auto db = entries->database->value();
            return db ? std::make_shared<NativeFeedService>(db) : nullptr;
        }));
    e.nativeFeedService->subscribe(e.database);

    e.importService = e.add(new Plain<ImportService>(
        g, QStringLiteral("importServiceProvider"), [entries](const StillAliveCheck &) -> std::shared_ptr<ImportService> {
            auto repository = entries->bookRepository->value();
            return repository ? std::make_shared<ImportService>(repository) : nullptr;
        }));
    e.importService->subscribe(e.bookRepository);

    e.exportService = e.add(new Plain<ExportService>(
        g, QStringLiteral("exportServiceProvider"),
        [](const StillAliveCheck &) { return std::make_shared<ExportService>(); }));

    // --- Remote configuration, lookup, shop links -----------------------------------
    e.remoteConfigService = e.add(new Plain<RemoteConfigService>(
        g, QStringLiteral("remoteConfigServiceProvider"),
        [entries](const StillAliveCheck &) { return std::make_shared<RemoteConfigService>(entries->httpClient()); }));

    e.appConfig = e.add(new StateHolderEntry<AppConfigNotifier>(
        g, QStringLiteral("appConfigProvider"),
        std::make_unique<AppConfigNotifier>([entries] { return entries->remoteConfigService->value(); }),
        &AppConfigNotifier::valueChanged, [](AppConfigNotifier &n) { n.build(); }));

    e.lookupService = e.add(new Plain<BookLookupService>(
        g, QStringLiteral("lookupServiceProvider"),
        [entries](const StillAliveCheck &) {
            return std::make_shared<BookLookupService>(entries->appConfig->holder()->value().googleBooksApiKey(),
                                                       entries->httpClient());
        },
        [](std::shared_ptr<BookLookupService> &service) {
            if (service)
                service->dispose();
        }));
    e.lookupService->subscribe(e.appConfig);

    e.affiliateService = e.add(new Plain<AffiliateService>(
        g, QStringLiteral("affiliateServiceProvider"), [entries](const StillAliveCheck &) {
            return std::make_shared<AffiliateService>(entries->appConfig->holder()->value().affiliate());
        }));
    e.affiliateService->subscribe(e.appConfig);

    e.enrichmentService = e.add(new Plain<EnrichmentService>(
        g, QStringLiteral("enrichmentServiceProvider"),
        [entries](const StillAliveCheck &alive) -> std::shared_ptr<EnrichmentService> {
            auto db = entries->database->value();
            if (!db)
                return nullptr;
            return std::make_shared<EnrichmentService>(db, entries->lookupService->value(), alive);
        }));
    e.enrichmentService->subscribe(e.database);
    e.enrichmentService->subscribe(e.lookupService);

    // --- Theme mode -------------------------------------------------------------------
    {
        auto notifier = std::make_unique<ThemeModeNotifier>(settingsOrNull(e.settingsStore));
        connect(notifier.get(), &ThemeModeNotifier::modeChanged, this, &ProviderRegistry::themeModeChanged);
        e.themeMode = e.add(new StateHolderEntry<ThemeModeNotifier>(
            g, QStringLiteral("themeModeProvider"), std::move(notifier), &ThemeModeNotifier::modeChanged,
            [](ThemeModeNotifier &n) { n.build(); }));
    }

    // --- Live data --------------------------------------------------------------------
    using Books = StreamEntry<QList<Book>>;
    e.library = e.add(new Books(g, QStringLiteral("libraryProvider"), [entries]() -> std::optional<Books::Followed> {
        auto repository = entries->bookRepository->value();
        if (!repository)
            return std::nullopt;
        return Books::Followed{repository->watchLibrary(), repository};
    }));
    e.library->subscribe(e.bookRepository);

    e.wishlist = e.add(new Books(g, QStringLiteral("wishlistProvider"), [entries]() -> std::optional<Books::Followed> {
        auto repository = entries->bookRepository->value();
        if (!repository)
            return std::nullopt;
        return Books::Followed{repository->watchWishlist(), repository};
    }));
    e.wishlist->subscribe(e.bookRepository);

    e.seriesBooks =
        e.add(new Books(g, QStringLiteral("seriesBooksProvider"), [entries]() -> std::optional<Books::Followed> {
            auto db = entries->database->value();
            if (!db)
                return std::nullopt;
            return Books::Followed{db->watchSeriesBooks(), db};
        }));
    e.seriesBooks->subscribe(e.database);

    e.protectionStatus = e.add(new TaskEntry<Json>(
        g, QStringLiteral("protectionStatusProvider"),
        [entries, self](const StillAliveCheck &) -> std::optional<QCoro::Task<Json>> {
            const AsyncValue<LibraryScope> &scope = entries->activeLibraryScope->state();
            // Waits for the active library: a failed scope fails this entry.
            if (scope.state() == AsyncState::failure)
                std::rethrow_exception(scope.error());
            if (scope.state() != AsyncState::value)
                return std::nullopt;
            return readProtection(self->settingsStore(), scope.value().id());
        }));
    e.protectionStatus->subscribe(e.activeLibraryScope);
    e.protectionStatus->subscribe(e.syncController);

    // --- Families -----------------------------------------------------------------------
    ProviderGraph *graph = m_graph.get();
    using BookRow = StreamEntry<std::optional<Book>>;
    e.bookById = std::make_unique<Family<qint64, BookRow>>([graph, entries](const qint64 &id) {
        auto *instance = new BookRow(*graph, QStringLiteral("bookByIdProvider(%1)").arg(id),
                                     [entries, id]() -> std::optional<BookRow::Followed> {
                                         auto db = entries->database->value();
                                         if (!db)
                                             return std::nullopt;
                                         auto stream = db->watch<std::optional<Book>>(
                                             {QStringLiteral("books")},
                                             [id](Connection &c) { return BooksTable::getById(c, id); });
                                         return BookRow::Followed{std::move(stream), db};
                                     });
        instance->subscribe(entries->database);
        return instance;
    });

    using ValueRow = StreamEntry<BookValueState>;
    e.bookValue = std::make_unique<Family<QString, ValueRow>>([graph, entries](const QString &uuid) {
        auto *instance = new ValueRow(*graph, QStringLiteral("bookValueProvider(%1)").arg(uuid),
                                      [entries, uuid]() -> std::optional<ValueRow::Followed> {
                                          auto service = entries->valuationService->value();
                                          if (!service)
                                              return std::nullopt;
                                          return ValueRow::Followed{service->watch(uuid), service};
                                      });
        instance->subscribe(entries->valuationService);
        return instance;
    });

    using Lookup = TaskEntry<std::optional<BookInfo>>;
    e.bookLookup = std::make_unique<Family<QString, Lookup>>([graph, entries](const QString &isbn) {
        auto *instance = new Lookup(*graph, QStringLiteral("bookLookupProvider(%1)").arg(isbn),
                                    [entries, isbn](const StillAliveCheck &) {
                                        std::shared_ptr<BookLookupService> service = entries->lookupService->value();
                                        return std::optional<QCoro::Task<std::optional<BookInfo>>>(
                                            service->lookupByIsbn(isbn));
                                    });
        instance->subscribe(entries->lookupService);
        return instance;
    });

    using Page = StreamEntry<ShelfPage>;
    e.shelfPage = std::make_unique<Family<ShelfQuery, Page>>([graph, entries](const ShelfQuery &query) {
        auto *instance = new Page(*graph, QStringLiteral("shelfPageProvider"),
                                  [entries, query]() -> std::optional<Page::Followed> {
                                      auto repository = entries->bookRepository->value();
                                      if (!repository)
                                          return std::nullopt;
                                      return Page::Followed{repository->watchShelfPage(query), repository};
                                  });
        instance->subscribe(entries->bookRepository);
        return instance;
    });

    // The state holders of the whole run start with the registry.
    e.themeMode->ensureBuilt();
    e.baseUrl->ensureBuilt();
    e.appConfig->ensureBuilt();
}

ProviderRegistry::~ProviderRegistry()
{
    Entries &e = *m_entries;
    // Family instances first, then every entry newest first, so each one is
    // disposed before its inputs (the database closes after its readers).
    e.shelfPage.reset();
    e.bookLookup.reset();
    e.bookValue.reset();
    e.bookById.reset();
    for (auto it = e.owned.rbegin(); it != e.owned.rend(); ++it)
        (*it)->dispose();
    while (!e.owned.empty())
        e.owned.pop_back();
    m_graph.reset();
}

// --- Entries ------------------------------------------------------------------------

PlainEntry<std::shared_ptr<SettingsStore>> *ProviderRegistry::settingsStoreProvider() const
{
    return m_entries->settingsStore;
}
LibraryScopeStoreProvider *ProviderRegistry::libraryScopeStoreProvider() const
{
    return m_entries->libraryScopeStore;
}
StateHolderEntry<LibrarySelection> *ProviderRegistry::librarySelectionProvider() const
{
    return m_entries->librarySelection;
}
ActiveLibraryScopeProvider *ProviderRegistry::activeLibraryScopeProvider() const
{
    return m_entries->activeLibraryScope;
}
LibraryDatabaseFileProvider *ProviderRegistry::libraryDatabaseFileProvider() const
{
    return m_entries->libraryDatabaseFile;
}
PlainEntry<std::shared_ptr<AppDatabase>> *ProviderRegistry::databaseProvider() const
{
    return m_entries->database;
}
StateHolderEntry<BaseUrlNotifier> *ProviderRegistry::baseUrlProvider() const
{
    return m_entries->baseUrl;
}
PlainEntry<std::shared_ptr<ApiClient>> *ProviderRegistry::apiClientProvider() const
{
    return m_entries->apiClient;
}
PlainEntry<std::shared_ptr<AuthService>> *ProviderRegistry::authServiceProvider() const
{
    return m_entries->authService;
}
StateHolderEntry<AuthController> *ProviderRegistry::authControllerProvider() const
{
    return m_entries->authController;
}
StateHolderEntry<SyncController> *ProviderRegistry::syncControllerProvider() const
{
    return m_entries->syncController;
}
PlainEntry<std::shared_ptr<SyncService>> *ProviderRegistry::syncServiceProvider() const
{
    return m_entries->syncService;
}
PlainEntry<MutationSyncTrigger> *ProviderRegistry::mutationSyncTriggerProvider() const
{
    return m_entries->mutationSyncTrigger;
}
PlainEntry<std::shared_ptr<CollectionService>> *ProviderRegistry::collectionServiceProvider() const
{
    return m_entries->collectionService;
}
PlainEntry<std::shared_ptr<ValuationService>> *ProviderRegistry::valuationServiceProvider() const
{
    return m_entries->valuationService;
}
PlainEntry<std::shared_ptr<BookRepository>> *ProviderRegistry::bookRepositoryProvider() const
{
    return m_entries->bookRepository;
}
PlainEntry<std::shared_ptr<MovementService>> *ProviderRegistry::movementServiceProvider() const
{
    return m_entries->movementService;
}
PlainEntry<std::shared_ptr<CoverAssetStore>> *ProviderRegistry::coverAssetStoreProvider() const
{
    return m_entries->coverAssetStore;
}
PlainEntry<std::shared_ptr<ScanBatchStore>> *ProviderRegistry::scanBatchStoreProvider() const
{
    return m_entries->scanBatchStore;
}
PlainEntry<std::shared_ptr<NotificationService>> *ProviderRegistry::notificationServiceProvider() const
{
    return m_entries->notificationService;
}
PlainEntry<std::shared_ptr<NativeFeedService>> *ProviderRegistry::nativeFeedServiceProvider() const
{
    return m_entries->nativeFeedService;
}
PlainEntry<std::shared_ptr<ImportService>> *ProviderRegistry::importServiceProvider() const
{
    return m_entries->importService;
}
PlainEntry<std::shared_ptr<ExportService>> *ProviderRegistry::exportServiceProvider() const
{
    return m_entries->exportService;
}
PlainEntry<std::shared_ptr<RemoteConfigService>> *ProviderRegistry::remoteConfigServiceProvider() const
{
    return m_entries->remoteConfigService;
}
StateHolderEntry<AppConfigNotifier> *ProviderRegistry::appConfigProvider() const
{
    return m_entries->appConfig;
}
PlainEntry<std::shared_ptr<BookLookupService>> *ProviderRegistry::lookupServiceProvider() const
{
    return m_entries->lookupService;
}
PlainEntry<std::shared_ptr<AffiliateService>> *ProviderRegistry::affiliateServiceProvider() const
{
    return m_entries->affiliateService;
}
PlainEntry<std::shared_ptr<EnrichmentService>> *ProviderRegistry::enrichmentServiceProvider() const
{
    return m_entries->enrichmentService;
}
StateHolderEntry<ThemeModeNotifier> *ProviderRegistry::themeModeProvider() const
{
    return m_entries->themeMode;
}
StreamEntry<QList<Book>> *ProviderRegistry::libraryProvider() const
{
    return m_entries->library;
}
StreamEntry<QList<Book>> *ProviderRegistry::wishlistProvider() const
{
    return m_entries->wishlist;
}
StreamEntry<QList<Book>> *ProviderRegistry::seriesBooksProvider() const
{
    return m_entries->seriesBooks;
}
TaskEntry<Json> *ProviderRegistry::protectionStatusProvider() const
{
    return m_entries->protectionStatus;
}

// --- Families -----------------------------------------------------------------------

std::shared_ptr<StreamEntry<std::optional<Book>>> ProviderRegistry::bookByIdProvider(qint64 id) const
{
    return m_entries->bookById->get(id);
}
std::shared_ptr<StreamEntry<BookValueState>> ProviderRegistry::bookValueProvider(const QString &uuid) const
{
    return m_entries->bookValue->get(uuid);
}
std::shared_ptr<TaskEntry<std::optional<BookInfo>>> ProviderRegistry::bookLookupProvider(const QString &isbn) const
{
    return m_entries->bookLookup->get(isbn);
}
std::shared_ptr<StreamEntry<ShelfPage>> ProviderRegistry::shelfPageProvider(const ShelfQuery &query) const
{
    return m_entries->shelfPage->get(query);
}
ProviderRegistry::FamilySizes ProviderRegistry::familySizes() const
{
    return FamilySizes{m_entries->bookById->size(), m_entries->bookValue->size(), m_entries->bookLookup->size(),
                       m_entries->shelfPage->size()};
}

// --- Current values -------------------------------------------------------------------

std::shared_ptr<SettingsStore> ProviderRegistry::settingsStore() const
{
    return m_entries->settingsStore->value();
}
std::shared_ptr<AppDatabase> ProviderRegistry::database() const
{
    return m_entries->database->value();
}
std::shared_ptr<BookRepository> ProviderRegistry::bookRepository() const
{
    return m_entries->bookRepository->value();
}
std::shared_ptr<MovementService> ProviderRegistry::movementService() const
{
    return m_entries->movementService->value();
}
std::shared_ptr<CoverAssetStore> ProviderRegistry::coverAssetStore() const
{
    return m_entries->coverAssetStore->value();
}
AuthController *ProviderRegistry::authController() const
{
    return m_entries->authController->holder();
}
SyncController *ProviderRegistry::syncController() const
{
    return m_entries->syncController->holder();
}
LibrarySelection *ProviderRegistry::librarySelection() const
{
    return m_entries->librarySelection->holder();
}
ThemeModeNotifier *ProviderRegistry::themeModeNotifier() const
{
    return m_entries->themeMode->holder();
}

ThemeMode ProviderRegistry::themeMode() const
{
    return themeModeNotifier()->mode();
}

namespace {
QCoro::Task<> storeThemeMode(QPointer<ThemeModeNotifier> notifier, ThemeMode mode)
{
    if (!notifier)
        co_return;
    try {
        co_await notifier->set(mode);
    } catch (const std::exception &error) {
        qWarning().noquote() << "Theme mode could not be stored:" << error.what();
    }
}
} // namespace

void ProviderRegistry::setThemeMode(ThemeMode mode)
{
    storeThemeMode(QPointer<ThemeModeNotifier>(themeModeNotifier()), mode);
}

MutationSyncTrigger ProviderRegistry::mutationSyncTrigger() const
{
    return m_entries->mutationSyncTrigger->value();
}

ProviderGraph &ProviderRegistry::graph() const
{
    return *m_graph;
}

} // namespace veltrane
