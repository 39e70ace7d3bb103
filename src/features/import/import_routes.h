#pragma once

namespace veltrane {

// "/import": the CSV import preview.
void registerImportRoutes();

} // namespace veltrane
