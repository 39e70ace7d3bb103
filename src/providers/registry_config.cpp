// The registry's remote configuration and what follows it: the lookup, the
// shop links and the enrichment.

#include "data/config/app_config_notifier.h"
#include "data/config/remote_config_service.h"
#include "data/db/app_database.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/enrichment_service.h"
#include "data/lookup/scan_feedback.h"
#include "data/value/affiliate_service.h"
#include "platform/scan_feedback_platform.h"
#include "providers/registry_entries.h"

namespace veltrane {

// Needs the settings and database entries added before it, since creation order is the order of
// recomputation and the enrichment and scan feedback watch them. Within the method the
// configuration comes before the lookup and shop links, and the lookup before the enrichment, for
// the same reason.
void ProviderRegistry::Entries::addConfiguration()
{
    ProviderGraph &g = *graph;
    // The lookup and the back-fill keep the registry's clock unless given their own.
    if (!options.lookup.clock)
        options.lookup.clock = options.clock;

    // Whole run: no inputs.
    remoteConfigService = add(new Plain<RemoteConfigService>(
        g, QStringLiteral("remoteConfigServiceProvider"),
        [this](EntryReader &) {
            return std::make_shared<RemoteConfigService>(httpClient(), options.builtInOrigin, options.configFetchLimit);
        }));

    appConfig = add(new StateHolderEntry<AppConfigNotifier>(
        g, QStringLiteral("appConfigProvider"), std::make_unique<AppConfigNotifier>(), &AppConfigNotifier::valueChanged,
        [this](AppConfigNotifier &n, EntryReader &r) { n.build(r.watch(remoteConfigService)); }));

    lookupService = add(new Plain<BookLookupService>(
        g, QStringLiteral("lookupServiceProvider"),
        [this](EntryReader &r) {
            // The key is fixed when the service is made, so a new configuration leads to a new
            // lookup service, and through its own watch to a new enrichment service.
            return std::make_shared<BookLookupService>(r.watch(appConfig)->value().googleBooksApiKey(), httpClient(),
                                                       options.lookup);
        },
        [](std::shared_ptr<BookLookupService> &service) {
            // The enrichment service is handed the same shared pointer, so releasing this one need
            // not destroy the lookup; dispose() ends its work explicitly. The pointer may be
            // empty.
            if (service)
                service->dispose();
        }));

    affiliateService = add(new Plain<AffiliateService>(
        g, QStringLiteral("affiliateServiceProvider"), [this](EntryReader &r) {
            return std::make_shared<AffiliateService>(r.watch(appConfig)->value().affiliate());
        }));

    enrichmentService = add(new Plain<EnrichmentService>(
        g, QStringLiteral("enrichmentServiceProvider"), [this](EntryReader &r) -> std::shared_ptr<EnrichmentService> {
            auto db = r.watch(database);
            // Without an open database there is nothing to enrich, and returning here also skips
            // watching the lookup.
            if (!db)
                return nullptr;
            return std::make_shared<EnrichmentService>(db, r.watch(lookupService), r.stillAlive(),
                                                       options.lookup.clock);
        }));

    // Whole run, with the settings store; the settings are read at every cue.
    scanFeedback = add(new Plain<ScanFeedback>(g, QStringLiteral("scanFeedbackProvider"), [this](EntryReader &r) {
        // The settings may be null here, which the feedback has to cope with. The platform
        // versions are made only where no option was given.
        return std::make_shared<ScanFeedback>(watchSettingsOrNull(r, settingsStore),
                                              options.haptics ? options.haptics : makePlatformHaptics(),
                                              options.systemSounds ? options.systemSounds
                                                                   : makePlatformSystemSounds());
    }));
}

} // namespace veltrane
