#pragma once

// The registry's remote configuration and the shop links it carries.

#include "providers/provider_registry.h"

namespace veltrane {

class AffiliateService;
class AppConfigNotifier;
class RemoteConfigService;
template <typename Holder>
class StateHolderEntry;

class ConfigFacet : public RegistryFacet {
public:
    explicit ConfigFacet(ProviderRegistry &registry);

    // Whole run: fetches from the built-in origin only.
    ServiceEntry<RemoteConfigService> *remoteConfigServiceProvider() const { return m_remoteConfigService; }
    StateHolderEntry<AppConfigNotifier> *appConfigProvider() const { return m_appConfig; }
    // Rebuilt when the configuration is published.
    ServiceEntry<AffiliateService> *affiliateServiceProvider() const { return m_affiliateService; }

private:
    ServiceEntry<RemoteConfigService> *m_remoteConfigService = nullptr;
    StateHolderEntry<AppConfigNotifier> *m_appConfig = nullptr;
    ServiceEntry<AffiliateService> *m_affiliateService = nullptr;
};

} // namespace veltrane
