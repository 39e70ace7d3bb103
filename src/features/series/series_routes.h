#pragma once

namespace veltrane {

// "/series": the series of the open library.
void registerSeriesRoutes();

} // namespace veltrane
