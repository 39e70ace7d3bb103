#pragma once

// The log category of the screens: the screen kit, the application view and
// the features, "veltrane.screens". Qt's own rules switch
// it: QT_LOGGING_RULES="veltrane.screens.debug=false" hides its debug lines.

#include <QLoggingCategory>

namespace veltrane {

Q_DECLARE_LOGGING_CATEGORY(lcScreens)

} // namespace veltrane
