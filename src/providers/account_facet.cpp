#include "providers/account_facet.h"

#include "data/account/auth_controller.h"
#include "data/account/auth_service.h"
#include "data/account/base_url_notifier.h"
#include "data/api/api_client.h"
#include "data/libraries/library_scope_store.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "data/graph/provider_entries.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "util/errors.h"

#include <QCoroTask>

namespace veltrane {

namespace {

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
// while the client that saw the refusal is still the registry's. The settings
// and the sign-in state are the registry's of the moment of the refusal.
QCoro::Task<> onUnauthorized(QPointer<ProviderRegistry> registry, StillAliveCheck clientAlive,
                             std::optional<QString> token)
{
    if (!token || !registry)
        co_return;
    std::shared_ptr<SettingsStore> settings;
    try {
        settings = registry->facet<SettingsFacet>().settingsStore();
    } catch (...) {
        // Settings that could not be opened hold no session to forget.
        co_return;
    }
    const bool cleared = co_await settings->expireToken(*token);
    if (!cleared || !clientAlive() || !registry)
        co_return;
    if (AuthController *auth = registry->facet<AccountFacet>().authController())
        auth->sessionExpired();
}

// A deleted account's library folder, kept as a recovered library by the
// folders' store of the moment.
QCoro::Task<> retainIn(std::shared_ptr<const LibraryScopeStore> store, LibraryScope scope)
{
    if (!store)
        throw StateError(QStringLiteral("The library folders are not ready."));
    co_await store->retainDeletedAccount(std::move(scope));
}

} // namespace

AccountFacet::AccountFacet(ProviderRegistry &registry)
    : RegistryFacet(registry), m_settings(registry.facet<SettingsFacet>())
{
    ProviderGraph &g = graph();
    const QPointer<ProviderRegistry> self = registryPointer();

    m_baseUrl = add(new StateHolderEntry<BaseUrlNotifier>(
        g, QStringLiteral("baseUrlProvider"),
        std::make_unique<BaseUrlNotifier>([this] { return m_authController ? m_authController->holder() : nullptr; },
                                          options().serverBase),
        &BaseUrlNotifier::valueChanged,
        [this](BaseUrlNotifier &n, EntryReader &r) { n.build(m_settings.watchOrNull(r)); }));

    m_apiClient = add(new ServiceEntry<ApiClient>(g, QStringLiteral("apiClientProvider"), [this, self](EntryReader &r) {
        QString base = r.watch(m_baseUrl)->value();
        if (base.isEmpty())
            base = options().serverBase;
        ApiClient::UnauthorizedHook hook = [self, alive = r.stillAlive()](std::optional<QString> token) {
            return onUnauthorized(self, alive, std::move(token));
        };
        return std::make_shared<ApiClient>(base, httpClient(), std::move(hook), options().apiRequestLimit);
    }));

    m_authService = add(new ServiceEntry<AuthService>(g, QStringLiteral("authServiceProvider"), [this](EntryReader &r) {
        return std::make_shared<AuthService>(r.watch(m_apiClient), r.watch(m_settings.settingsStoreProvider()));
    }));

    // The operations ask for the account service and the folders' store of
    // the moment: both may have been rebuilt since the sign-in state was.
    auto controller = std::make_unique<AuthController>(
        [this] { return m_authService->value(); },
        [this](LibraryScope scope) {
            const auto &folders = m_settings.libraryScopeStoreProvider()->state();
            return retainIn(folders.state() == AsyncState::value ? folders.value() : nullptr, std::move(scope));
        });
    QObject::connect(controller.get(), &AuthController::stateChanged, controller.get(),
                     [publications = m_authPublications] { ++*publications; });
    m_authController = add(new StateHolderEntry<AuthController>(
        g, QStringLiteral("authControllerProvider"), std::move(controller), &AuthController::stateChanged,
        [this](AuthController &auth, EntryReader &r) {
            // Whole run: the account service is read once, when first built;
            // a new server base must not reset the sign-in state.
            std::shared_ptr<AuthService> service;
            try {
                service = r.readOnce(m_authService);
            } catch (...) {
                auth.publish(AuthController::State::failure(std::current_exception()));
                return;
            }
            auth.publish(AuthController::State::loading());
            loadSession(QPointer<AuthController>(&auth), service, m_authPublications, *m_authPublications);
        }));
}

AuthController *AccountFacet::authController() const
{
    return m_authController->holder();
}

} // namespace veltrane
