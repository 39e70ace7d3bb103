#pragma once

#include "data/config/app_config.h"

#include <QObject>

#include <QCoroFwd>

#include <functional>
#include <memory>

namespace veltrane {

class RemoteConfigService;

// The state holder of the application configuration: the defaults at once,
// then the fetched remote configuration; a failed fetch leaves the defaults
// for the whole run.
class AppConfigNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const AppConfig &value() const { return m_value; }

    // Hands a fetch to whoever decides when it may go.
    using Deferral = std::function<void(std::function<void()>)>;

    // Yields the defaults and starts the one fetch through `service` (none
    // without a service), through `defer` when given.
    void build(std::shared_ptr<RemoteConfigService> service, const Deferral &defer = {});

signals:
    void valueChanged();

private:
    QCoro::Task<void> fetch(std::shared_ptr<RemoteConfigService> service);

    AppConfig m_value = AppConfig::defaults();
    int m_generation = 0;
};

} // namespace veltrane
