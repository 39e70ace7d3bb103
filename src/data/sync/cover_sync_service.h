#pragma once

// Moves the cover photos of the signed-in account's library between the
// library's cover folder and the server's private cover store. The sync pass
// uploads pending covers before it pushes the outbox (so the remoteCover patch
// of an upload leaves in the same pass) and downloads missing ones last; the
// recovery screen retries one copy.
//
// Keys of the copy's extension record written here: coverLocalSource (the
// books.local_cover_path of the last successful transfer), coverAppliedHash
// (the remoteCover.sha256 the local file was last reconciled with),
// coverUploadAttemptAt and coverDownloadAttemptAt (epoch ms); remoteCover is
// written through BookRepository::applyPatch so that it synchronises. The
// repair pass keeps its place in scope_sync_state "coverIntegrityCursor".
//
// Every database step re-reads the copy and writes only while the copy is as
// it was when the transfer began, so an edit made meanwhile wins. File writes
// of downloads run under CoverAssetStore::withFileLock and never wait on the
// database while they hold it (the clean-up takes the lock inside a
// transaction). Picture decoding runs on short-lived worker threads, one per
// picture.

#include "data/covers/cover_asset_store.h"
#include "data/api/auth_session.h"
#include "util/json_fwd.h"

#include <QByteArray>
#include <QCoroFwd>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class ApiClient;
class AppDatabase;
enum class CoverTransferDirection;

class CoverSyncService {
public:
    // Answers true while the work may go on (the pass is still active and
    // its sign-in still the stored one).
    using PassCheck = std::function<QCoro::Task<bool>()>;
    // Turns a local picture into the bytes to upload; empty: the default,
    // which prepares each picture on a worker (prepareOnWorker).
    using PrepareFunction = std::function<QCoro::Task<QByteArray>(QByteArray)>;
    // Epoch milliseconds (injectable for tests).
    using Clock = std::function<qint64()>;

    static constexpr int transferPageSize = 20;
    static constexpr int repairPageSize = 100;
    static constexpr qint64 maxLocalBytes = 20 * 1024 * 1024;
    static constexpr qint64 maxCoverBytes = 512 * 1024;
    // The Base64 length of maxCoverBytes.
    static constexpr qint64 maxContentChars = 699'052;
    static constexpr qint64 maxPixels = 40'000'000;
    static constexpr int longSide = 1600;
    static constexpr int fallbackLongSide = 800;

    static constexpr const char *coverPath = "/api/private-cover.php";
    static constexpr const char *integrityCursorKey = "coverIntegrityCursor";

    CoverSyncService(std::shared_ptr<AppDatabase> database, CoverAssetStore covers, std::shared_ptr<ApiClient> api,
                     PrepareFunction prepare = {}, Clock now = {});

    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const CoverAssetStore &covers() const { return m_covers; }
    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }

    // Uploads the covers of copies whose local picture changed since the
    // last transfer (only `onlyUuid` when given, then whatever its state).
    QCoro::Task<void> uploadPending(AuthSession session, PassCheck current,
                                    std::optional<QString> onlyUuid = std::nullopt) const;
    // Repairs missing files, then downloads the server covers this folder
    // lacks (only `onlyUuid` when given).
    QCoro::Task<void> downloadMissing(AuthSession session, PassCheck current,
                                      std::optional<QString> onlyUuid = std::nullopt) const;
    // Retries one copy in the direction its state asks for; a missing or
    // removed copy is left alone. Failures pass to the caller.
    QCoro::Task<void> retryCopy(AuthSession session, QString uuid, PassCheck current) const;

    // The bytes of a local picture in, a JPEG of at most maxCoverBytes out
    // (longer side at most 1,600 pixels, orientation applied), or FormatError.
    // Synchronous: call it on a worker (prepareOnWorker).
    static QByteArray prepareCover(const QByteArray &bytes);
    // True when the bytes are a picture of a recognised format within the
    // pixel limit whose first frame decodes; never fails. Synchronous, like
    // prepareCover.
    static bool _readableImage(const QByteArray &bytes);

    // The two above, each on a worker thread through the worker runner.
    static QCoro::Task<QByteArray> prepareOnWorker(QByteArray bytes);
    static QCoro::Task<bool> readableOnWorker(QByteArray bytes);

    // Whether a text is a SHA-256 as the server names covers: 64 lower-case
    // hex digits.
    static bool isCoverHash(const QString &text);

private:
    QCoro::Task<void> _repairMissingFiles(PassCheck current) const;
    static QCoro::Task<void> _guard(const PassCheck &current);
    QCoro::Task<void> transferAll(AuthSession session, PassCheck current, std::optional<QString> onlyUuid,
                                  CoverTransferDirection direction) const;

    // One copy's transfer; `reason` follows the step, for the failure record.
    QCoro::Task<void> uploadOne(const AuthSession &session, const PassCheck &current, QString uuid,
                                std::optional<QString> path, QString *reason) const;
    // `path` is the cover path the copy was selected with; a copy whose path
    // has changed since is left alone.
    QCoro::Task<void> downloadOne(const AuthSession &session, const PassCheck &current, QString uuid,
                                  std::optional<QString> path, QString *reason) const;
    // Writes the verified bytes to `reference` under the folder's file lock.
    QCoro::Task<void> writeCover(QString reference, QString hash, QByteArray bytes, PassCheck current) const;

    std::shared_ptr<AppDatabase> m_database;
    CoverAssetStore m_covers;
    std::shared_ptr<ApiClient> m_api;
    PrepareFunction m_prepare;
    Clock m_now;
};

} // namespace veltrane
