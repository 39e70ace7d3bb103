#pragma once

namespace veltrane {

// "/add": the add and edit form.
void registerAddRoutes();

} // namespace veltrane
