/*
 * Holds the one definition of the category the header declares.
 */
#include "util/logging.h"

namespace veltrane {

Q_LOGGING_CATEGORY(lcUtil, "veltrane.util")

} // namespace veltrane
