#pragma once

#include <memory>

namespace veltrane {

class AppDatabase;

// The batch scan queue of the open library (rows of scope_sync_state under
// "scan-batch:").
class ScanBatchStore {
public:
    explicit ScanBatchStore(std::shared_ptr<AppDatabase> database) : m_database(std::move(database)) {}

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }

private:
    std::shared_ptr<AppDatabase> m_database;
};

} // namespace veltrane
