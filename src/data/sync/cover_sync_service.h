#pragma once

// Moves the cover photos of the signed-in account's library between the
// library's cover folder and the server's private cover store. The sync pass
// uploads pending covers before it pushes the outbox (so the remoteCover patch
// of an upload leaves in the same pass) and downloads missing ones last.

#include "data/covers/cover_asset_store.h"
#include "data/models/auth_session.h"

#include <QByteArray>
#include <QCoroFwd>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class ApiClient;
class AppDatabase;

class CoverSyncService {
public:
    // Answers true while the work may go on (the pass is still active and
    // its sign-in still the stored one).
    using CurrentCheck = std::function<QCoro::Task<bool>()>;
    // Turns a local picture into the bytes to upload; empty: the default,
    // which prepares each picture on a short-lived worker of its own.
    using PrepareFunction = std::function<QCoro::Task<QByteArray>(QByteArray)>;

    CoverSyncService(std::shared_ptr<AppDatabase> database, CoverAssetStore covers, std::shared_ptr<ApiClient> api,
                     PrepareFunction prepare = {});

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const CoverAssetStore &covers() const { return m_covers; }
    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }

    // Uploads the covers of copies whose local picture changed since the
    // last transfer (only `onlyUuid` when given).
    QCoro::Task<void> uploadPending(AuthSession session, CurrentCheck current,
                                    std::optional<QString> onlyUuid = std::nullopt) const;
    // Repairs missing files, then downloads the server covers this folder
    // lacks (only `onlyUuid` when given).
    QCoro::Task<void> downloadMissing(AuthSession session, CurrentCheck current,
                                      std::optional<QString> onlyUuid = std::nullopt) const;

private:
    std::shared_ptr<AppDatabase> m_database;
    CoverAssetStore m_covers;
    std::shared_ptr<ApiClient> m_api;
    PrepareFunction m_prepare;
};

} // namespace veltrane
