/*
 * Holds the current configuration and replaces it at most once per fetch. build() resets it to the
 * defaults and starts fetch() directly or through the deferral; only a fetched result is stored
 * and signalled.
 */
#include "data/config/app_config_notifier.h"

#include "data/config/remote_config_service.h"

#include <QCoroTask>
#include <QPointer>

#include <utility>

namespace veltrane {

void AppConfigNotifier::build(std::shared_ptr<RemoteConfigService> service, const Deferral &defer)
{
    m_value = AppConfig::defaults();
    if (!service)
        return;
    if (!defer) {
        fetch(std::move(service));
        return;
    }
    // A rebuild before the held fetch goes drops it: the newer service fetches.
    const int generation = ++m_generation;
    // Two held builds get generations 1 and 2; when the first runs it finds 2 and does nothing.
    defer([self = QPointer<AppConfigNotifier>(this), service = std::move(service), generation]() mutable {
        if (self && self->m_generation == generation)
            self->fetch(std::move(service));
    });
}

QCoro::Task<> AppConfigNotifier::fetch(std::shared_ptr<RemoteConfigService> service)
{
    // The notifier may be destroyed during the wait, so no member is touched afterwards until this
    // pointer is checked.
    QPointer<AppConfigNotifier> self(this);
    std::optional<AppConfig> fetched;
    try {
        fetched = co_await service->fetchConfig();
    } catch (...) {
        co_return;
    }
    if (!self || !fetched)
        co_return;
    // Stored before the signal, so slots calling value() see the new configuration.
    m_value = std::move(*fetched);
    emit valueChanged();
}

} // namespace veltrane
