#pragma once

namespace veltrane {

// "/account": the account screen.
void registerAccountRoutes();

} // namespace veltrane
