/*
 * Defines the logging category lcData that the header only declares.
 */
#include "data/logging.h"

namespace veltrane {

Q_LOGGING_CATEGORY(lcData, "veltrane.data")

} // namespace veltrane
