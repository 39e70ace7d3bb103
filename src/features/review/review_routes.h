#pragma once

namespace veltrane {

// The two review pages, pushed by name from the settings screen.
void registerReviewRoutes();

} // namespace veltrane
