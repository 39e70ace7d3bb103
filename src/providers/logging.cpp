/*
 * Holds the one definition behind the logging category the header declares.
 */
#include "providers/logging.h"

namespace veltrane {

Q_LOGGING_CATEGORY(lcProviders, "veltrane.providers")

} // namespace veltrane
