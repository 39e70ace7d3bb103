#include "data/account/auth_service.h"

#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/settings/settings_store.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoroTask>

#include <cmath>

namespace veltrane {

namespace {

// The account fields of a sign-in reply. The text of the failure names no
// value from the reply: a token must never reach a message.
struct SignInReply {
    QString token;
    qint64 userId = 0;
    QString email;
};

[[noreturn]] void unexpectedReply()
{
    throw ApiException(QStringLiteral("Unexpected server response."));
}

QString requiredText(const Json &reply, const char *key)
{
    const Json *value = jsonMember(reply, key);
    if (!value || !value->is_string())
        unexpectedReply();
    const std::string &text = value->get_ref<const std::string &>();
    if (text.size() > std::size_t(AuthSession::kMaxTextBytes))
        unexpectedReply();
    return toQ(text);
}

// A JSON number that is a whole number, written with or without a fraction.
std::optional<qint64> wholeNumber(const Json &value)
{
    if (!value.is_number_float())
        return jsonInteger(value);
    const double number = value.get<double>();
    // Beyond 2^53 a double no longer tells neighbouring integers apart.
    constexpr double kExactLimit = 9007199254740992.0;
    if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > kExactLimit)
        return std::nullopt;
    return qint64(number);
}

SignInReply readSignInReply(const Json &reply)
{
    SignInReply out;
    out.token = requiredText(reply, "token");
    out.email = requiredText(reply, "email");
    const Json *userId = jsonMember(reply, "userId");
    // A library is named after the user id: 3.7, "7" or 0 would name a
    // library the server never meant; 7.0 is the number 7. Its range bounds
    // its size: no whole number past 2^63 is taken.
    const std::optional<qint64> id = userId ? wholeNumber(*userId) : std::nullopt;
    if (!id || *id < 1)
        unexpectedReply();
    out.userId = *id;
    return out;
}

} // namespace

AuthService::AuthService(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings)
    : m_api(std::move(api)), m_settings(std::move(settings))
{
}

QCoro::Task<AuthSession> AuthService::login(QString email, QString password) const
{
    return signIn(QStringLiteral("/api/login.php"), std::move(email), std::move(password));
}

QCoro::Task<AuthSession> AuthService::registerAccount(QString email, QString password) const
{
    return signIn(QStringLiteral("/api/register.php"), std::move(email), std::move(password));
}

QCoro::Task<AuthSession> AuthService::signIn(QString path, QString email, QString password) const
{
    // Copies: the registry may replace this service while the request waits.
    const std::shared_ptr<ApiClient> api = m_api;
    const std::shared_ptr<SettingsStore> settings = m_settings;

    const qint64 generation = co_await settings->beginSessionChange();
    Json body = Json::object();
    body["email"] = toStd(trimText(email));
    body["password"] = toStd(password);
    const Json reply = co_await api->post(std::move(path), std::move(body));
    const SignInReply account = readSignInReply(reply);
    co_await settings->saveSession(api->baseUrl(), account.email, account.token, account.userId, generation);
    const std::optional<AuthSession> stored = co_await settings->session();
    if (!stored)
        throw ApiException(QStringLiteral("The sign-in request was superseded."));
    co_return *stored;
}

QCoro::Task<> AuthService::logout() const
{
    const std::shared_ptr<ApiClient> api = m_api;
    const std::shared_ptr<SettingsStore> settings = m_settings;

    std::optional<QString> token;
    try {
        token = co_await settings->token();
    } catch (...) {
        // A stored sign-in that cannot be read is cleared all the same.
    }
    co_await settings->clearSession();
    if (!token)
        co_return;
    try {
        Json body = Json::object();
        body["token"] = toStd(*token);
        co_await api->post(QStringLiteral("/api/logout.php"), std::move(body));
    } catch (...) {
        // The local sign-out stands whatever the server says.
    }
}

QCoro::Task<> AuthService::deleteAccount(QString password) const
{
    const std::shared_ptr<ApiClient> api = m_api;
    const std::shared_ptr<SettingsStore> settings = m_settings;

    const std::optional<AuthSession> session = co_await settings->session();
    if (!session)
        throw ApiException(QStringLiteral("Not signed in."));
    Json body = Json::object();
    body["token"] = toStd(session->token);
    body["password"] = toStd(password);
    co_await api->post(QStringLiteral("/api/delete.php"), std::move(body));
    co_await settings->expireToken(session->token, session->generation);
}

QCoro::Task<std::optional<AuthSession>> AuthService::currentSession() const
{
    // Copies: this object may be replaced while the reads wait.
    const std::shared_ptr<SettingsStore> settings = m_settings;
    QString apiBase = m_api->baseUrl();
    // The client may still be the one made before the stored address was read.
    if (const std::optional<QString> stored = co_await settings->baseUrlOverride(); stored && !stored->isEmpty())
        apiBase = *stored;
    co_await settings->migrateLegacySession(apiBase);
    co_return co_await settings->session();
}

} // namespace veltrane
