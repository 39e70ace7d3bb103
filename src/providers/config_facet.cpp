/*
 * Passes the remote configuration along three entries: the fetching service goes to the
 * configuration holder, and the shop link service is built from the holder's value.
 */
#include "providers/config_facet.h"

#include "data/config/app_config_notifier.h"
#include "data/config/remote_config_service.h"
#include "data/graph/provider_entries.h"
#include "data/value/affiliate_service.h"

namespace veltrane {

ConfigFacet::ConfigFacet(ProviderRegistry &registry) : RegistryFacet(registry)
{
    ProviderGraph &g = graph();
    // Whole run: no inputs.
    m_remoteConfigService = add(new ServiceEntry<RemoteConfigService>(
        g, QStringLiteral("remoteConfigServiceProvider"), [this](EntryReader &) {
            return std::make_shared<RemoteConfigService>(httpClient(), options().builtInOrigin,
                                                         options().configFetchLimit);
        }));

    m_appConfig = add(new StateHolderEntry<AppConfigNotifier>(
        g, QStringLiteral("appConfigProvider"), std::make_unique<AppConfigNotifier>(), &AppConfigNotifier::valueChanged,
        [this](AppConfigNotifier &n, EntryReader &r) {
            // The holder gets a way to put off its fetch: the function it passes goes to the
            // registry's afterWindowShown().
            n.build(r.watch(m_remoteConfigService),
                    [this](std::function<void()> fetch) { this->registry().afterWindowShown(std::move(fetch)); });
        }));

    m_affiliateService = add(new ServiceEntry<AffiliateService>(
        g, QStringLiteral("affiliateServiceProvider"), [this](EntryReader &r) {
            // The service is given the affiliate part as it stands at this build; a later
            // configuration arrives through the watch, as a new service.
            return std::make_shared<AffiliateService>(r.watch(m_appConfig)->value().affiliate());
        }));
}

} // namespace veltrane
