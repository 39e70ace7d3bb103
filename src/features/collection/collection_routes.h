#pragma once

namespace veltrane {

// "/tools": the collection tools hub.
void registerCollectionRoutes();

} // namespace veltrane
