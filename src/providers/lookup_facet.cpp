/*
 * Makes the lookup service from the configuration and builds the rest around it and the library
 * database. The enrichment needs both, the batch store and its row stream need the database alone,
 * and the scan cues depend on the settings store. Entries that need the database yield null, or no
 * stream, while it is closed, and recompute when it opens. Inputs are added before the entries
 * that watch them, which also gives the order of disposal in reverse.
 */
#include "providers/lookup_facet.h"

#include "data/config/app_config_notifier.h"
#include "data/db/app_database.h"
#include "data/graph/provider_entries.h"
#include "data/graph/stream_entry.h"
#include "data/graph/task_entry.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/enrichment_service.h"
#include "data/lookup/scan_batch_store.h"
#include "data/lookup/scan_feedback.h"
#include "data/models/book_info.h"
#include "data/settings/settings_store.h"
#include "platform/scan_feedback_platform.h"
#include "providers/config_facet.h"
#include "providers/library_facet.h"
#include "providers/settings_facet.h"

#include <QCoroTask>

namespace veltrane {

LookupFacet::LookupFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    // The scan feedback entry captures this by reference. That stays valid after the constructor
    // returns, because it is bound to the facet the registry owns, and that facet, made earlier,
    // is destroyed after this one.
    SettingsFacet &settings = registry.facet<SettingsFacet>();
    auto *config = registry.facet<ConfigFacet>().appConfigProvider();
    auto *database = registry.facet<LibraryFacet>().databaseProvider();
    ProviderGraph &g = graph();

    m_lookupService = add(new ServiceEntry<BookLookupService>(
        g, QStringLiteral("lookupServiceProvider"),
        [this, config](EntryReader &r) {
            // Watching the configuration is what ties the service to the API key: a newly
            // published configuration makes a new service with its own call to httpClient(),
            // instead of changing the key in place.
            return std::make_shared<BookLookupService>(r.watch(config)->value().googleBooksApiKey(), httpClient(),
                                                       options().lookup);
        },
        [](std::shared_ptr<BookLookupService> &service) {
            if (service)
                service->dispose();
        }));

    m_enrichmentService = add(new ServiceEntry<EnrichmentService>(
        g, QStringLiteral("enrichmentServiceProvider"),
        [this, database](EntryReader &r) -> std::shared_ptr<EnrichmentService> {
            // Without a database the function returns before it watches the lookup service, so a
            // configuration change then rebuilds nothing here. Once a database is open, a new
            // database or a new lookup service replaces the enrichment service.
            auto db = r.watch(database);
            if (!db)
                return nullptr;
            return std::make_shared<EnrichmentService>(db, r.watch(m_lookupService), r.stillAlive(),
                                                       options().lookup.clock);
        }));

    // Whole run, with the settings store; the settings are read at every cue.
    m_scanFeedback = add(new ServiceEntry<ScanFeedback>(
        g, QStringLiteral("scanFeedbackProvider"), [this, &settings](EntryReader &r) {
            // The store may be null here and is passed on as it is. Injected haptics and sounds
            // are reused at each rebuild, while the platform ones are made anew.
            return std::make_shared<ScanFeedback>(settings.watchOrNull(r),
                                                  options().haptics ? options().haptics : makePlatformHaptics(),
                                                  options().systemSounds ? options().systemSounds
                                                                         : makePlatformSystemSounds());
        }));

    m_scanBatchStore = add(new ServiceEntry<ScanBatchStore>(
        g, QStringLiteral("scanBatchStoreProvider"), [database](EntryReader &r) -> std::shared_ptr<ScanBatchStore> {
            auto db = r.watch(database);
            return db ? std::make_shared<ScanBatchStore>(db) : nullptr;
        }));

    using BatchItems = StreamEntry<QList<ScanBatchItem>>;
    m_scanBatchItems = add(new BatchItems(g, QStringLiteral("scanBatchItemsProvider"),
                                          [this](EntryReader &r) -> std::optional<BatchItems::Followed> {
                                              // The rows follow the store, not the database
                                              // directly: a new database replaces the store, and
                                              // that moves this stream to the new store's rows.
                                              auto store = r.watch(m_scanBatchStore);
                                              if (!store)
                                                  return std::nullopt;
                                              return BatchItems::Followed{store->watch(), store};
                                          }));

    m_bookLookup = addFamily(new Family<QString, Lookup>([this](const QString &isbn) {
        return new Lookup(graph(), QStringLiteral("bookLookupProvider(%1)").arg(isbn), [this, isbn](EntryReader &r) {
            // Watching the service makes a lookup that is still held run again when the service is
            // rebuilt, for example with a new API key. There is no null check because that entry's
            // builder always makes a service.
            std::shared_ptr<BookLookupService> service = r.watch(m_lookupService);
            return std::optional<QCoro::Task<std::optional<BookInfo>>>(service->lookupByIsbn(isbn));
        });
    }));
}

// Ask again for each use: a pointer kept across a rebuild still refers to the earlier instance.
std::shared_ptr<ScanFeedback> LookupFacet::scanFeedback() const
{
    return m_scanFeedback->value();
}

} // namespace veltrane
