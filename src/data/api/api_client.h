#pragma once

#include "util/json_fwd.h"

#include <QString>

#include <QCoroFwd>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veltrane {

struct AuthSession;
class LibraryScope;

// The client of the account server's JSON-over-HTTPS interface: one POST per
// call, no retry, no redirect followed, no state kept between requests (so
// concurrent calls are independent).
//
// Failures are ApiException:
// - no reply at all (no connection, TLS failure, the HTTPS-only refusal, the
//   time limit, a body that cannot be encoded): "Could not reach the
//   server. Check your connection." with code "network_error", no status;
// - a reply that is not a JSON object: "Unexpected server response (<status>)."
//   with that status and no body;
// - a status of 400 or more, or a non-null "error": the reply's "message"
//   (else its "error" text, else "Request failed (<status>)."), the status,
//   the "error" text as code and the reply object as body.
// No failure text carries the request body. A certificate that no trusted
// authority signed is logged once per client, naming only the server's
// scheme and host.
class ApiClient {
public:
    // Called with the `token` of a request the server refused as unauthorised
    // (none when the request carried no token), before the refusal is raised.
    using UnauthorizedHook = std::function<QCoro::Task<void>(std::optional<QString> token)>;

    static constexpr std::chrono::milliseconds kDefaultRequestLimit{20000};

    // Takes ownership of `http`. `requestLimit` bounds each request from
    // sending to the last byte of the reply (a total, not an idle limit).
    ApiClient(QString baseUrl, QNetworkAccessManager *http, UnauthorizedHook onUnauthorized,
              std::chrono::milliseconds requestLimit = kDefaultRequestLimit);
    // Requests still waiting fail as unreachable.
    ~ApiClient();
    ApiClient(const ApiClient &) = delete;
    ApiClient &operator=(const ApiClient &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }
    QNetworkAccessManager *httpClient() const { return m_http.get(); }
    const UnauthorizedHook &unauthorizedHook() const { return m_onUnauthorized; }
    std::chrono::milliseconds requestLimit() const { return m_requestLimit; }

    // Sends `body` (a JSON object) to the base URL followed by `path` and
    // yields the reply object; fails with ApiException as told above. A 401
    // "unauthorized" reply first awaits the unauthorised hook with the
    // body's "token". The client may be destroyed while a call waits.
    QCoro::Task<Json> post(QString path, Json body) const;

private:
    QString m_baseUrl;
    std::unique_ptr<QNetworkAccessManager> m_http;
    UnauthorizedHook m_onUnauthorized;
    std::chrono::milliseconds m_requestLimit;
    // Shared with the calls still waiting: the client may go first.
    std::shared_ptr<bool> m_certificateRefusalLogged;
};

// The public link of the signed-in account's wishlist: posts `token` to
// "/api/share.php" and reads the reply's "url"; a reply without a text "url"
// fails with InvalidDataError, any other failure is the post's.
QCoro::Task<QString> requestWishlistLink(std::shared_ptr<const ApiClient> client, QString token);

// Whether `scope` is the account library of `session` on the server `api`
// speaks to: the actions that post on the account's behalf run only there.
// A base address that does not normalise is no account's.
bool isAccountLibraryOf(const ApiClient &api, const AuthSession &session, const LibraryScope &scope);

} // namespace veltrane
