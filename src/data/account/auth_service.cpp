#include "data/account/auth_service.h"

#include "data/sync/api_client.h"
#include "data/settings/settings_store.h"

#include <QCoroTask>

namespace veltrane {

AuthService::AuthService(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings)
    : m_api(std::move(api)), m_settings(std::move(settings))
{
}

QCoro::Task<std::optional<AuthSession>> AuthService::currentSession() const
{
    // Copies: this object may be replaced while the reads wait.
    const std::shared_ptr<SettingsStore> settings = m_settings;
    const QString apiBase = m_api->baseUrl();
    co_await settings->migrateLegacySession(apiBase);
    co_return co_await settings->session();
}

} // namespace veltrane
