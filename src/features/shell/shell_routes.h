#pragma once

namespace veltrane {

// "/": the home shell.
void registerShellRoutes();

} // namespace veltrane
