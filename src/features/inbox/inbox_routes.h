#pragma once

namespace veltrane {

// "/inbox": the notification inbox of the open library.
void registerInboxRoutes();

} // namespace veltrane
