#pragma once

// The registry's server address, API client, account service and sign-in
// state.

#include "providers/provider_registry.h"

namespace veltrane {

class ApiClient;
class AuthController;
class AuthService;
class BaseUrlNotifier;
class SettingsFacet;
template <typename Holder>
class StateHolderEntry;

class AccountFacet : public RegistryFacet {
public:
    explicit AccountFacet(ProviderRegistry &registry);

    // Whole run: the server base in force (a stored override, else the
    // registry's).
    StateHolderEntry<BaseUrlNotifier> *baseUrlProvider() const { return m_baseUrl; }
    // Rebuilt when the server base changes.
    ServiceEntry<ApiClient> *apiClientProvider() const { return m_apiClient; }
    ServiceEntry<AuthService> *authServiceProvider() const { return m_authService; }
    // Whole run: a new server base does not reset the sign-in state.
    StateHolderEntry<AuthController> *authControllerProvider() const { return m_authController; }
    AuthController *authController() const;

private:
    SettingsFacet &m_settings;
    StateHolderEntry<BaseUrlNotifier> *m_baseUrl = nullptr;
    ServiceEntry<ApiClient> *m_apiClient = nullptr;
    ServiceEntry<AuthService> *m_authService = nullptr;
    StateHolderEntry<AuthController> *m_authController = nullptr;
    // Publications of the sign-in state, so its build's late result can tell
    // whether anything came after it.
    std::shared_ptr<quint64> m_authPublications = std::make_shared<quint64>(0);
};

} // namespace veltrane
