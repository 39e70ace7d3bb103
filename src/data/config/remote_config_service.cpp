#include "data/config/remote_config_service.h"

#include <QCoroTask>
#include <QNetworkAccessManager>

namespace veltrane {

RemoteConfigService::RemoteConfigService(QNetworkAccessManager *http) : m_http(http) {}

RemoteConfigService::~RemoteConfigService() = default;

QCoro::Task<std::optional<AppConfig>> RemoteConfigService::fetchConfig() const
{
    co_return std::nullopt;
}

} // namespace veltrane
