/*
 * Builds the failure of a request or account operation; the constructor chosen decides whether
 * body() is null, and even an empty reply object makes it non-null through the second one.
 */
#include "data/api/api_exception.h"

#include "util/json.h"

namespace veltrane {

ApiException::ApiException(const QString &message, std::optional<int> statusCode,
                           std::optional<QString> error)
    : VeltraneError(message), m_statusCode(statusCode), m_error(std::move(error))
{
}

ApiException::ApiException(const QString &message, std::optional<int> statusCode,
                           std::optional<QString> error, const Json &body)
    : VeltraneError(message), m_statusCode(statusCode), m_error(std::move(error)),
      m_body(std::make_shared<const Json>(body))
{
}

} // namespace veltrane
