#pragma once

#include "data/models/library_scope.h"
#include "data/graph/still_alive.h"

#include <QCoroFwd>

#include <memory>

namespace veltrane {

class ApiClient;
class AppDatabase;
class SettingsStore;

// What one sync pass achieved.
struct SyncResult {
    bool operator==(const SyncResult &) const = default;
};

// One sync pass over the signed-in account's library: pushes the outbox,
// pulls server changes, movements and notifications. It consults the
// still-alive check between steps and stops once it turns false.
class SyncService {
public:
    SyncService(std::shared_ptr<ApiClient> api, std::shared_ptr<AppDatabase> database,
                std::shared_ptr<SettingsStore> settings, LibraryScope scope, StillAliveCheck stillAlive);

    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }
    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const LibraryScope &scope() const { return m_scope; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

    // StateError "The account changed. Sync stopped." once the check is false.
    QCoro::Task<SyncResult> sync() const;

private:
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<SettingsStore> m_settings;
    LibraryScope m_scope;
    StillAliveCheck m_stillAlive;
};

} // namespace veltrane
