#pragma once

#include "util/json_fwd.h"

#include <QString>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veltrane {

// The client of the account server's JSON-over-HTTPS interface.
class ApiClient {
public:
    // Called with the `token` of a request the server refused as unauthorised
    // (none when the request carried no token), before the refusal is raised.
    using UnauthorizedHook = std::function<QCoro::Task<void>(std::optional<QString> token)>;

    // Takes ownership of `http`.
    ApiClient(QString baseUrl, QNetworkAccessManager *http, UnauthorizedHook onUnauthorized);
    ~ApiClient();
    ApiClient(const ApiClient &) = delete;
    ApiClient &operator=(const ApiClient &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }
    QNetworkAccessManager *httpClient() const { return m_http.get(); }
    const UnauthorizedHook &unauthorizedHook() const { return m_onUnauthorized; }

    // Sends `body` (a JSON object) to the base URL followed by `path` and
    // yields the reply object; fails with ApiException. Until the account
    // subsystem's transport lands every request fails as unreachable.
    QCoro::Task<Json> post(QString path, Json body) const;

private:
    QString m_baseUrl;
    std::unique_ptr<QNetworkAccessManager> m_http;
    UnauthorizedHook m_onUnauthorized;
};

} // namespace veltrane
