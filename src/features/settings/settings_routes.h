#pragma once

namespace veltrane {

// "/settings": the settings screen.
void registerSettingsRoutes();

} // namespace veltrane
