#pragma once

namespace veltrane {

// Writes inventory reports and hands them to the share sheet; stateless.
class ExportService {
public:
    ExportService() = default;
};

} // namespace veltrane
