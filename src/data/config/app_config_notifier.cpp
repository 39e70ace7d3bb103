#include "data/config/app_config_notifier.h"

#include "data/config/remote_config_service.h"

#include <QCoroTask>
#include <QPointer>

namespace veltrane {

void AppConfigNotifier::build(std::shared_ptr<RemoteConfigService> service)
{
    m_value = AppConfig::defaults();
    if (service)
        fetch(std::move(service));
}

QCoro::Task<> AppConfigNotifier::fetch(std::shared_ptr<RemoteConfigService> service)
{
    QPointer<AppConfigNotifier> self(this);
    std::optional<AppConfig> fetched;
    try {
        fetched = co_await service->fetchConfig();
    } catch (...) {
        co_return;
    }
    if (!self || !fetched)
        co_return;
    m_value = std::move(*fetched);
    emit valueChanged();
}

} // namespace veltrane
