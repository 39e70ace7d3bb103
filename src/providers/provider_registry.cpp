#include "providers/provider_registry.h"

// The registry's construction, disposal and accessors; the entries are added
// by area in registry_*.cpp.

#include "data/account/auth_controller.h"
#include "data/books/book_repository.h"
#include "data/config/server_origin.h"
#include "data/db/app_database.h"
#include "data/lookup/book_lookup_service.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "data/value/valuation_service.h"
#include "platform/cover_picker.h"
#include "platform/documents_dir.h"
#include "platform/https_policy.h"
#include "providers/registry_entries.h"
#include "providers/theme_mode_notifier.h"

namespace veltrane {

QNetworkAccessManager *ProviderRegistry::Entries::httpClient() const
{
    return options.httpClient ? options.httpClient() : newHttpClient();
}

QDateTime ProviderRegistry::Entries::now() const
{
    return options.clock();
}

ProviderRegistry::ProviderRegistry(QObject *parent) : ProviderRegistry(Options{}, parent) {}

ProviderRegistry::ProviderRegistry(Options options, QObject *parent)
    : QObject(parent), m_graph(std::make_unique<ProviderGraph>()), m_entries(std::make_unique<Entries>())
{
    Entries &e = *m_entries;
    e.options = std::move(options);
    if (!e.options.documentsDirectory)
        e.options.documentsDirectory = [] { return documentsDirectory(); };
    if (e.options.builtInOrigin.isEmpty())
        e.options.builtInOrigin = builtInServerOrigin();
    if (e.options.serverBase.isEmpty())
        e.options.serverBase = e.options.builtInOrigin;
    if (!e.options.clock)
        e.options.clock = [] { return QDateTime::currentDateTimeUtc(); };
    if (!e.options.coverPicker)
        e.options.coverPicker = std::make_shared<DesktopCoverPicker>();
    e.graph = m_graph.get();
    e.registry = this;

    // Inputs before the entries that watch them.
    e.addSettingsAndFolders();
    e.addAccount();
    e.addStartupChainAndDatabase();
    e.addLibraryServices();
    e.addConfiguration();
    e.addTheme();
    e.addLiveData();
    e.addGuide();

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
PlainEntry<std::shared_ptr<MovementDraftStore>> *ProviderRegistry::movementDraftStoreProvider() const
{
    return m_entries->movementDraftStore;
}
PlainEntry<std::shared_ptr<ScanFeedback>> *ProviderRegistry::scanFeedbackProvider() const
{
    return m_entries->scanFeedback;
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
StreamEntry<QList<ScanBatchItem>> *ProviderRegistry::scanBatchItemsProvider() const
{
    return m_entries->scanBatchItems;
}
TaskEntry<Json> *ProviderRegistry::protectionStatusProvider() const
{
    return m_entries->protectionStatus;
}
PlainEntry<std::shared_ptr<CoverRecoveryService>> *ProviderRegistry::coverRecoveryServiceProvider() const
{
    return m_entries->coverRecoveryService;
}
TaskEntry<qint64> *ProviderRegistry::coverIssueCountProvider() const
{
    return m_entries->coverIssueCount;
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
std::shared_ptr<StreamEntry<InboxPage>> ProviderRegistry::inboxPageProvider(int page) const
{
    return m_entries->inboxPage->get(page);
}
ProviderRegistry::FamilySizes ProviderRegistry::familySizes() const
{
    return FamilySizes{m_entries->bookById->size(), m_entries->bookValue->size(), m_entries->bookLookup->size(),
                       m_entries->shelfPage->size(), m_entries->inboxPage->size()};
}

// --- Current values -------------------------------------------------------------------

std::shared_ptr<SettingsStore> ProviderRegistry::settingsStore() const
{
    return m_entries->settingsStore->value();
}
std::shared_ptr<ScanFeedback> ProviderRegistry::scanFeedback() const
{
    return m_entries->scanFeedback->value();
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
MutationSyncTrigger ProviderRegistry::mutationSyncTrigger() const
{
    return m_entries->mutationSyncTrigger->value();
}

ProviderGraph &ProviderRegistry::graph() const
{
    return *m_graph;
}

std::shared_ptr<CoverPicker> ProviderRegistry::coverPicker() const
{
    return m_entries->options.coverPicker;
}

QString ProviderRegistry::builtInOrigin() const
{
    return m_entries->options.builtInOrigin;
}

QDateTime ProviderRegistry::now() const
{
    return m_entries->now();
}

} // namespace veltrane
