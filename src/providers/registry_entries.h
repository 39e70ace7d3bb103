#pragma once

// Inside the provider registry: the entries it owns, in creation order, and
// the functions that add them, one per area (registry_*.cpp). Creation order
// is the order of recomputation, so each area adds its entries after the
// entries they watch. Only the registry's own files include this.

#include "data/graph/family.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/feeds/inbox_page.h"
#include "data/models/book.h"
#include "data/models/book_info.h"
#include "data/models/book_value_state.h"
#include "data/models/shelf_query.h"
#include "providers/provider_registry.h"
#include "providers/startup_chain.h"
#include "util/json_fwd.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane {

template <typename T>
using Plain = PlainEntry<std::shared_ptr<T>>;

struct ProviderRegistry::Entries {
    Options options;
    ProviderGraph *graph = nullptr;
    // The registry, for what its entries' values ask for later (hooks and
    // triggers read the entry of the moment when they run).
    QPointer<ProviderRegistry> registry;
    // Every entry in creation order (inputs before their dependents).
    std::vector<std::unique_ptr<ProviderNode>> owned;

    template <typename Node>
    Node *add(Node *node)
    {
        owned.emplace_back(node);
        return node;
    }

    // A new HTTP client through the HTTPS-only policy, or the harness's.
    QNetworkAccessManager *httpClient() const;
    // The injected clock, else the system's.
    QDateTime now() const;

    // --- The areas, in creation order ---------------------------------------------
    // Settings store and library folders' store (registry_libraries.cpp).
    void addSettingsAndFolders();
    // Server address, API client, account service, sign-in state
    // (registry_account.cpp).
    void addAccount();
    // The start-up chain and the open database (registry_libraries.cpp).
    void addStartupChainAndDatabase();
    // Sync, the services bound to the open library (registry_services.cpp).
    void addLibraryServices();
    // Remote configuration, lookup, shop links, enrichment (registry_config.cpp).
    void addConfiguration();
    // The theme mode (registry_theme.cpp).
    void addTheme();
    // Streams of live data and the families (registry_live_data.cpp).
    void addLiveData();
    // The welcome guide's returning flag (registry_guide.cpp).
    void addGuide();

    Plain<SettingsStore> *settingsStore = nullptr;
    Plain<MovementDraftStore> *movementDraftStore = nullptr;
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
    Plain<CoverRecoveryService> *coverRecoveryService = nullptr;
    Plain<ImportService> *importService = nullptr;
    Plain<ExportService> *exportService = nullptr;
    Plain<RemoteConfigService> *remoteConfigService = nullptr;
    StateHolderEntry<AppConfigNotifier> *appConfig = nullptr;
    Plain<BookLookupService> *lookupService = nullptr;
    Plain<AffiliateService> *affiliateService = nullptr;
    Plain<EnrichmentService> *enrichmentService = nullptr;
    Plain<ScanFeedback> *scanFeedback = nullptr;
    StateHolderEntry<ThemeModeNotifier> *themeMode = nullptr;
    StreamEntry<QList<Book>> *library = nullptr;
    StreamEntry<QList<Book>> *wishlist = nullptr;
    StreamEntry<QList<Book>> *seriesBooks = nullptr;
    StreamEntry<QList<ScanBatchItem>> *scanBatchItems = nullptr;
    TaskEntry<Json> *protectionStatus = nullptr;
    TaskEntry<bool> *returningGuide = nullptr;
    TaskEntry<qint64> *coverIssueCount = nullptr;

    std::unique_ptr<Family<qint64, StreamEntry<std::optional<Book>>>> bookById;
    std::unique_ptr<Family<QString, StreamEntry<BookValueState>>> bookValue;
    std::unique_ptr<Family<QString, TaskEntry<std::optional<BookInfo>>>> bookLookup;
    std::unique_ptr<Family<ShelfQuery, StreamEntry<ShelfPage>>> shelfPage;
    std::unique_ptr<Family<int, StreamEntry<InboxPage>>> inboxPage;

    // The path the open database was made for.
    std::optional<QString> databasePath;
    // Publications of the sign-in state, so its build's late result can tell
    // whether anything came after it.
    std::shared_ptr<quint64> authPublications = std::make_shared<quint64>(0);
};

// The settings store through `reader`, or null when it could not be opened:
// for the holders that only read or write single values, which then do
// without; the failure shows where the settings are needed.
std::shared_ptr<SettingsStore> watchSettingsOrNull(EntryReader &reader, Plain<SettingsStore> *settings);

} // namespace veltrane
