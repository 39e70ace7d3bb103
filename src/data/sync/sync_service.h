#pragma once

#include "data/models/library_scope.h"
#include "data/graph/still_alive.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class ApiClient;
class ApiException;
class AppDatabase;
class SettingsStore;

// What one sync pass achieved.
struct SyncResult {
    // Mutations the server acknowledged in this pass.
    qint64 sent = 0;
    // Server book changes pulled in this pass.
    qint64 received = 0;
    // Set when a cover step failed; the books themselves synced.
    std::optional<QString> coverWarning;

    bool operator==(const SyncResult &) const = default;
};

// One sync pass over the signed-in account's library: uploads changed covers,
// pushes the outbox (movement commands one by one, book patches in bounded
// batches), pulls server book changes, movement events and notifications,
// acknowledges notifications and read marks, and downloads missing covers.
//
// Requests run strictly one after another. Before every request and before
// every reply is applied the pass checks that it still belongs to the stored
// sign-in and to the live registry entry (ApiException "The account changed.
// Sync stopped." otherwise). Each reply is applied in one transaction, so a
// pass that ends early keeps what it applied and nothing in part: rows handed
// out but not acknowledged stay frozen in the outbox and go again, with the
// same mutation id, in the next cycle or pass.
//
// A server that misbehaves cannot keep a pass running: a further page is
// asked for only when the reply says hasMore and its nextCursor moved past
// the cursor sent (otherwise the pass fails once that page is applied), and
// another outbox cycle starts only when a row sent in this cycle left the
// outbox.
class SyncService {
public:
    // Sends one batch of patch payloads through one exchange and gives the
    // mutation ids the server acknowledged.
    using Exchange = std::function<QCoro::Task<QSet<QString>>(QList<Json> payloads)>;
    // Told of a single payload the server found too large; the pass raises
    // the failure again.
    using SingleTooLarge = std::function<void(const ApiException &failure)>;

    static constexpr int maxBatchPayloads = 100;
    static constexpr qint64 maxBatchCost = 300000;

    SyncService(std::shared_ptr<ApiClient> api, std::shared_ptr<AppDatabase> database,
                std::shared_ptr<SettingsStore> settings, LibraryScope scope, StillAliveCheck stillAlive);

    const std::shared_ptr<ApiClient> &apiClient() const { return m_api; }
    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    const std::shared_ptr<SettingsStore> &settings() const { return m_settings; }
    const LibraryScope &scope() const { return m_scope; }
    const StillAliveCheck &stillAlive() const { return m_stillAlive; }

    // Runs one pass. ApiException "Select the signed-in account library to
    // sync." when there is no sign-in, the scope is not its account library
    // or the client talks to another server; every other failure of a step
    // ends the pass and propagates (cover failures only set coverWarning).
    QCoro::Task<SyncResult> sync() const;

    // Splits patch payloads, in order, into batches of 1 to 100 payloads
    // whose costs (UTF-8 bytes of the compact JSON text, plus 1) sum to at
    // most 300,000. ArgumentError "One sync record exceeds the request byte
    // limit." for a payload that costs more on its own.
    static QList<QList<Json>> batchPayloads(const QList<Json> &payloads);
    // The payload's cost as batchPayloads counts it.
    static qint64 payloadCost(const Json &payload);

    // Sends `batch` through `exchange`; when the server answers
    // "sync_batch_too_large" the batch is halved (the smaller half first) and
    // each half sent the same way, down to single payloads, which go to
    // `onSingleTooLarge`. Other failures propagate. Gives the union of the
    // acknowledged ids.
    static QCoro::Task<QSet<QString>> exchangeWithAdaptiveSplit(QList<Json> batch, Exchange exchange,
                                                                SingleTooLarge onSingleTooLarge);

private:
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<SettingsStore> m_settings;
    LibraryScope m_scope;
    StillAliveCheck m_stillAlive;
};

} // namespace veltrane
