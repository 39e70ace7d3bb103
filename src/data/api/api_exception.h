#pragma once

#include "util/errors.h"
#include "util/json_fwd.h"

#include <QString>
#include <memory>
#include <optional>

namespace veltrane {

// A failed server request or account operation. statusCode is the reply's
// HTTP status (none without a reply), error the server's error code or
// "network_error" for a connection or time-out failure, body the decoded
// reply object. Many checks raise it with only a message.
class ApiException : public VeltraneError {
public:
    explicit ApiException(const QString &message, std::optional<int> statusCode = std::nullopt,
                          std::optional<QString> error = std::nullopt);
    ApiException(const QString &message, std::optional<int> statusCode,
                 std::optional<QString> error, const Json &body);

    const std::optional<int> &statusCode() const noexcept { return m_statusCode; }
    const std::optional<QString> &error() const noexcept { return m_error; }
    // The decoded reply, or nullptr when there was none.
    const Json *body() const noexcept { return m_body.get(); }

private:
    std::optional<int> m_statusCode;
    std::optional<QString> m_error;
    // Shared so that copying the exception (as rethrowing may) cannot throw.
    std::shared_ptr<const Json> m_body;
};

} // namespace veltrane
