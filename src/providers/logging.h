#pragma once

// The log category of the registry and its facets, "veltrane.providers". Qt's own rules switch
// it: QT_LOGGING_RULES="veltrane.providers.debug=false" hides its debug lines.

#include <QLoggingCategory>

namespace veltrane {

Q_DECLARE_LOGGING_CATEGORY(lcProviders)

} // namespace veltrane
