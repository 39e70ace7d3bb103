#pragma once

namespace veltrane {

// "/book/:id": the page of the copy with that row id.
void registerBookRoutes();

} // namespace veltrane
