#pragma once

// A screen's time: the registry's clock, which a harness can set, once the
// screen has a context; the system's (in UTC) before it has one or after
// the registry is gone.

#include "providers/provider_registry.h"

#include <QDateTime>

namespace veltrane {

inline QDateTime registryNow(const ProviderRegistry *registry)
{
    return registry ? registry->now() : QDateTime::currentDateTimeUtc();
}

inline qint64 registryNowMs(const ProviderRegistry *registry)
{
    return registryNow(registry).toMSecsSinceEpoch();
}

} // namespace veltrane
