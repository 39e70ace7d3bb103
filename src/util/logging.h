#pragma once

// The log category of the util layer, "veltrane.util". Qt's own rules switch
// it: QT_LOGGING_RULES="veltrane.util.debug=false" hides its debug lines.

#include <QLoggingCategory>

namespace veltrane {

Q_DECLARE_LOGGING_CATEGORY(lcUtil)

} // namespace veltrane
