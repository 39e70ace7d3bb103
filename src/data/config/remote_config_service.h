#pragma once

#include "data/models/app_config.h"

#include <QCoroFwd>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veltrane {

// Fetches the remote application configuration.
class RemoteConfigService {
public:
    // Takes ownership of `http`.
    explicit RemoteConfigService(QNetworkAccessManager *http);
    ~RemoteConfigService();
    RemoteConfigService(const RemoteConfigService &) = delete;
    RemoteConfigService &operator=(const RemoteConfigService &) = delete;

    QNetworkAccessManager *httpClient() const { return m_http.get(); }

    // The fetched configuration, or none on any failure or any status other
    // than 200. No configuration is published yet, so it yields none.
    QCoro::Task<std::optional<AppConfig>> fetchConfig() const;

private:
    std::unique_ptr<QNetworkAccessManager> m_http;
};

} // namespace veltrane
