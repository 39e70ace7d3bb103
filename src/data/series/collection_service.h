#pragma once

#include "data/models/library_scope.h"
#include "data/graph/still_alive.h"

#include <memory>

namespace veltrane {

class ApiClient;
class SettingsStore;

// The signed-in account's collection requests (series watching and the like).
class CollectionService {
public:
    CollectionService(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings, LibraryScope scope,
                      StillAliveCheck stillAlive)
        : m_api(std::move(api)), m_settings(std::move(settings)), m_scope(std::move(scope)),
          m_stillAlive(std::move(stillAlive))
    {
    }

    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }
    const LibraryScope &scope() const { return m_scope; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

private:
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SettingsStore> m_settings;
    LibraryScope m_scope;
    StillAliveCheck m_stillAlive;
};

} // namespace veltrane
