/*
 * Defines the category object that the screens' qCWarning(lcScreens) calls refer to.
 */
#include "screen/logging.h"

namespace veltrane {

Q_LOGGING_CATEGORY(lcScreens, "veltrane.screens")

} // namespace veltrane
