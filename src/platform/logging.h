#pragma once

// The log category of the desktop's facilities, "veltrane.platform". Qt's own rules switch
// it: QT_LOGGING_RULES="veltrane.platform.debug=false" hides its debug lines.

#include <QLoggingCategory>

namespace veltrane {

Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

} // namespace veltrane
