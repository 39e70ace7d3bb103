#pragma once

#include <QString>

namespace veltrane {

// The built-in server origin of this build (the VELTRANE_BUILT_IN_ORIGIN
// setting): the default server base, the host of the remote configuration
// and of the web pages. The registry lets a harness put its own in place.
QString builtInServerOrigin();

} // namespace veltrane
