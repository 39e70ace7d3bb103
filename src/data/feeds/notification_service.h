#pragma once

#include <memory>

namespace veltrane {

class AppDatabase;

// Stores the server's notifications of the open library in its inbox.
class NotificationService {
public:
    explicit NotificationService(std::shared_ptr<AppDatabase> database) : m_database(std::move(database)) {}

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }

private:
    std::shared_ptr<AppDatabase> m_database;
};

} // namespace veltrane
