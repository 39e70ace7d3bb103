#pragma once

namespace veltrane {

// The welcome guide's route, "/welcome".
void registerWelcomeRoutes();

} // namespace veltrane
