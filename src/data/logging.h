#pragma once

// The log category of the store and its services, "veltrane.data". Qt's own rules switch
// it: QT_LOGGING_RULES="veltrane.data.debug=false" hides its debug lines.

#include <QLoggingCategory>

namespace veltrane {

Q_DECLARE_LOGGING_CATEGORY(lcData)

} // namespace veltrane
