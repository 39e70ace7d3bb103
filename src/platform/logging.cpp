/*
 * Defines the log category that the platform code writes to.
 */
#include "platform/logging.h"

namespace veltrane {

Q_LOGGING_CATEGORY(lcPlatform, "veltrane.platform")

} // namespace veltrane
