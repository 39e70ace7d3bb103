#pragma once

#include "data/api/auth_session.h"

#include <QCoroFwd>
#include <QString>

#include <memory>
#include <optional>

namespace veltrane {

class ApiClient;
class SettingsStore;

// Sign-in, registration, sign-out and account deletion against the server,
// and the stored sign-in they keep in step. The e-mail address is sent
// without surrounding blanks, the password exactly as typed; the password is
// never stored, and neither is ever logged or put in a failure's text.
class AuthService {
public:
    AuthService(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings);

    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }
    const std::shared_ptr<SettingsStore> &settings() const { return m_settings; }

    // Signs in ("/api/login.php") or creates the account
    // ("/api/register.php") and stores the sign-in for this client's server.
    // The reply must carry a text `token` and `email` of at most
    // AuthSession::kMaxTextBytes each and a JSON integer `userId` of at
    // least 1; anything else is ApiException "Unexpected server response."
    // and nothing is stored. A sign-in change that started
    // meanwhile makes the store refuse this one ("The sign-in request was
    // superseded."). Yields the stored session as read back.
    QCoro::Task<AuthSession> login(QString email, QString password) const;
    QCoro::Task<AuthSession> registerAccount(QString email, QString password) const;

    // Forgets the stored sign-in first, then tells the server about its
    // token; the server's answer, failure included, is ignored. Raises only
    // when the local sign-in could not be cleared.
    QCoro::Task<void> logout() const;

    // Deletes the signed-in account on the server ("/api/delete.php");
    // ApiException "Not signed in." without a stored sign-in. A failure
    // changes nothing locally; after success the stored sign-in is forgotten
    // while it is still the one that was deleted.
    QCoro::Task<void> deleteAccount(QString password) const;

    // The stored session, or none when nobody is signed in; a legacy stored
    // sign-in is first migrated for the stored server address (else this
    // client's). Fails when the stored sign-in cannot be read.
    QCoro::Task<std::optional<AuthSession>> currentSession() const;

private:
    QCoro::Task<AuthSession> signIn(QString path, QString email, QString password) const;

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SettingsStore> m_settings;
};

} // namespace veltrane
