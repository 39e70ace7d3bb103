/*
 * Holds the base URL, the network manager and the hook for a refused token, while `post` answers
 * each request with an ApiException of kind network_error.
 */
#include "data/sync/api_client.h"

#include "data/models/api_exception.h"
#include "util/json.h"

#include <QCoroTask>
#include <QNetworkAccessManager>

namespace veltrane {

ApiClient::ApiClient(QString baseUrl, QNetworkAccessManager *http, UnauthorizedHook onUnauthorized)
    : m_baseUrl(std::move(baseUrl)), m_http(http), m_onUnauthorized(std::move(onUnauthorized))
{
}

ApiClient::~ApiClient() = default;

QCoro::Task<Json> ApiClient::post(QString path, Json body) const
{
    Q_UNUSED(path);
    Q_UNUSED(body);
    throw ApiException(QStringLiteral("Could not reach the server. Check your connection."), std::nullopt,
                       QStringLiteral("network_error"));
    // Makes this a coroutine, so the exception reaches the caller at its co_await.
    co_return Json();
}

} // namespace veltrane
