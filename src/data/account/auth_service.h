#pragma once

#include "data/models/auth_session.h"

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

class ApiClient;
class SettingsStore;

// Sign-in, registration, sign-out and account deletion against the server.
class AuthService {
public:
    AuthService(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings);

    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }
    const std::shared_ptr<SettingsStore> &settings() const { return m_settings; }

    // The stored session, or none when nobody is signed in; a legacy stored
    // sign-in is migrated first. Fails when the stored sign-in cannot be read.
    QCoro::Task<std::optional<AuthSession>> currentSession() const;

private:
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SettingsStore> m_settings;
};

} // namespace veltrane
