#pragma once

#include "data/config/app_config.h"

#include <QCoroFwd>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veltrane {

// Fetches the remote application configuration, "/config.json" on the
// built-in server origin (never on a server-address override).
class RemoteConfigService {
public:
    static constexpr std::chrono::milliseconds kDefaultFetchLimit{5000};

    // Takes ownership of `http`. `origin` empty: the build's built-in origin.
    explicit RemoteConfigService(QNetworkAccessManager *http, QString origin = {},
                                 std::chrono::milliseconds fetchLimit = kDefaultFetchLimit);
    ~RemoteConfigService();
    RemoteConfigService(const RemoteConfigService &) = delete;
    RemoteConfigService &operator=(const RemoteConfigService &) = delete;

    QNetworkAccessManager *httpClient() const { return m_http.get(); }
    const QString &origin() const { return m_origin; }

    // The fetched configuration, or none: on any status but 200, a failed or
    // late (past the limit, in total) request, a body that is no JSON
    // object, or a value of the wrong kind. Never raises.
    QCoro::Task<std::optional<AppConfig>> fetchConfig() const;

private:
    std::unique_ptr<QNetworkAccessManager> m_http;
    QString m_origin;
    std::chrono::milliseconds m_fetchLimit;
};

} // namespace veltrane
