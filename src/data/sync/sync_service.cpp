/*
 * Exchanges one library's changes with the server in a single pass. SyncService::sync() first
 * checks that the stored session, the library scope and the client's base address belong together,
 * then drives a SyncPass through cover uploads, the outbox, movement pages, notification pages,
 * acknowledgements and cover downloads. Page requests start from a cursor read from the database,
 * and each reply is stored before the next request, so a pass that breaks off keeps its stored
 * pages. A cover failure becomes a warning if the account still stands; an unhandled failure in
 * the steps between ends the pass.
 */
#include "data/sync/sync_service.h"

#include "data/api/api_client.h"
#include "data/covers/cover_asset_store.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/feeds/notification_service.h"
#include "data/api/api_exception.h"
#include "data/api/auth_session.h"
#include "data/movements/movement_service.h"
#include "data/settings/settings_store.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/cover_sync_service.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QFileInfo>

#include <limits>

namespace veltrane {

namespace {

const QString kWrongLibrary = QStringLiteral("Select the signed-in account library to sync.");
const QString kAccountChanged = QStringLiteral("The account changed. Sync stopped.");
const QString kRecordTooLarge = QStringLiteral("One sync record exceeds the request byte limit.");
const QString kUploadWarning = QStringLiteral(
    "Your books synced; some cover photos still need to sync. Your local originals are safe. Retry sync or "
    "choose a smaller JPEG, PNG or WebP photo.");
const QString kDownloadWarning =
    QStringLiteral("Your books synced; some cover photos could not be downloaded. Retry sync to finish.");
const QString kBatchTooLarge = QStringLiteral("sync_batch_too_large");

constexpr int kProtocolVersion = 3;

bool saysHasMore(const Json &reply)
{
    const Json *more = jsonMember(reply, "hasMore");
    // Only a JSON true asks for more; a missing member, the number 1 or the text "true" ends the
    // paging.
    return more && more->is_boolean() && more->get<bool>();
}

// Whether a paged reply allows asking for the next page: it must say there is
// more and move its cursor past the one sent. A reply that says there is more
// without moving on would keep the pass asking for ever, so it fails the pass
// (after its page was applied, which keeps what it carried).
bool nextPageWanted(const Json &reply, qint64 cursorSent)
{
    if (!saysHasMore(reply))
        return false;
    // With 40 sent, a nextCursor of 55 allows another page, while 40, 39 or a missing or
    // non-integer value throws although the reply said there is more.
    const Json *next = jsonMember(reply, "nextCursor");
    const std::optional<qint64> cursor = next ? jsonInteger(*next) : std::nullopt;
    if (cursor && *cursor > cursorSent)
        return true;
    // ApiClient gives the reply object of a success only; its status was one
    // below 400, and a feed reply is a plain 200.
    throw ApiException(QStringLiteral("Unexpected server response (200)."), 200);
}

QCoro::Task<bool> accountStillCurrent(std::shared_ptr<SettingsStore> settings, StillAliveCheck isActive,
                                      AuthSession session)
{
    // An empty check counts as alive. The test comes before the settings are asked, so a pass that
    // has been given up does not start another read.
    if (isActive && !isActive())
        co_return false;
    co_return co_await settings->isCurrent(std::move(session));
}

// The work of one pass: its sign-in, its counters and its steps. Holds its own
// references to the service's parts, so the pass outlives a rebuild of the
// registry entry that made the service (and then stops at its next guard).
class SyncPass {
public:
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<AppDatabase> db;
    std::shared_ptr<SettingsStore> settings;
    StillAliveCheck isActive;
    AuthSession session;
    qint64 sent = 0;
    qint64 received = 0;

    QCoro::Task<bool> currentAccount() const { return accountStillCurrent(settings, isActive, session); }

    CoverSyncService::PassCheck currentCheck() const
    {
        // Captures copies of the members instead of `this`, so the check does not depend on the
        // lifetime of the SyncPass that made it.
        return [settings = settings, isActive = isActive, session = session] {
            return accountStillCurrent(settings, isActive, session);
        };
    }

    QCoro::Task<void> guard() const
    {
        const bool current = co_await currentAccount();
        if (!current)
            throw ApiException(kAccountChanged);
    }

    // guard, the request, guard: a reply that arrives after an account change
    // is never applied.
    QCoro::Task<Json> post(QString path, Json body) const
    {
        co_await guard();
        Json reply = co_await api->post(std::move(path), std::move(body));
        co_await guard();
        co_return reply;
    }

    QCoro::Task<qint64> cursor(QString key) const
    {
        co_return co_await toTask(db->run(
            [](Connection &c, const QString &k) { return BookSyncStore::cursor(c, k); }, std::move(key)));
    }

    // One "/api/sync.php" request with `changes`, then pulls while the server
    // reports more. Gives the ids acknowledged by the first reply; the
    // follow-up pages count into the pass only.
    QCoro::Task<QSet<QString>> exchange(QList<Json> changes)
    {
        QSet<QString> firstAcknowledged;
        Json list = Json::array();
        for (Json &change : changes)
            list.push_back(std::move(change));
        for (bool first = true;; first = false) {
            // Read again in each round, after the previous reply was applied, so the request
            // continues from what the database holds rather than from a value kept in memory.
            const qint64 cursorSent = co_await cursor(QStringLiteral("bookCursor"));
            Json body = Json::object();
            body["protocolVersion"] = kProtocolVersion;
            body["token"] = toStd(session.token);
            body["cursor"] = cursorSent;
            body["changes"] = std::move(list);
            // The changes go out once, with the first request. The list was moved into the body
            // and has to become an array again, so that follow-up rounds send an empty one.
            list = Json::array();
            const Json reply = co_await post(QStringLiteral("/api/sync.php"), std::move(body));
            // The counters below are raised only after this transaction, so a reply that could not
            // be stored adds nothing to them.
            co_await toTask(db->transaction(
                [](Connection &c, const Json &r) { BookSyncStore::applyResponse(c, r); }, reply));

            if (const Json *pulled = jsonMember(reply, "changes"); pulled && pulled->is_array())
                received += qint64(pulled->size());
            // A set, so an id acknowledged twice in one reply counts once in `sent`. Entries
            // without a text mutationId are passed over.
            QSet<QString> acknowledged;
            if (const Json *acks = jsonMember(reply, "acknowledged"); acks && acks->is_array()) {
                for (const Json &ack : *acks) {
                    if (const Json *id = jsonMember(ack, "mutationId"); id && id->is_string())
                        acknowledged.insert(toQ(id->get<std::string>()));
                }
            }
            sent += acknowledged.size();
            if (first)
                firstAcknowledged = std::move(acknowledged);
            if (!nextPageWanted(reply, cursorSent))
                break;
        }
        co_return firstAcknowledged;
    }

    // One movement command; gives whether the server took it (false: it is
    // stored as a local conflict).
    QCoro::Task<bool> sendCommand(Json row)
    {
        const Json command = row["command"];
        Json body = Json::object();
        body["protocolVersion"] = kProtocolVersion;
        body["token"] = toStd(session.token);
        body["uuid"] = row["uuid"];
        body["mutationId"] = row["mutationId"];
        body["baseRevision"] = row["baseRevision"];
        if (command.is_object()) {
            for (auto it = command.begin(); it != command.end(); ++it) {
                // Keys beginning with "_" stay local.
                if (!it.key().starts_with('_'))
                    body[it.key()] = it.value();
            }
        }

        Json reply;
        // Kept outside the handler because the guard and the transaction that follow are awaited,
        // which C++ forbids inside a catch block. Exceptions other than ApiException are not
        // caught here and end the pass.
        std::exception_ptr failed;
        try {
            reply = co_await post(QStringLiteral("/api/book-state.php"), std::move(body));
        } catch (const ApiException &) {
            failed = std::current_exception();
        }
        if (failed) {
            // An account change wins over whatever the refusal means.
            co_await guard();
            std::optional<Json> conflict;
            try {
                // Raised again only to reach the typed exception with its status and body. When
                // conflictOf gives none, the bare throw below passes the same failure on, and the
                // row gets no conflict entry.
                std::rethrow_exception(failed);
            } catch (const ApiException &failure) {
                conflict = conflictOf(row, failure);
                if (!conflict)
                    throw;
            }
            // Stored with the row blocked; the copy's later rows wait for it.
            Json response = {{"conflicts", Json::array({std::move(*conflict)})}};
            co_await toTask(db->transaction(
                [](Connection &c, const Json &r) { BookSyncStore::applyResponse(c, r); }, std::move(response)));
            co_return false;
        }

        Json ack = Json::object();
        ack["uuid"] = row["uuid"];
        ack["mutationId"] = row["mutationId"];
        // A reply without a revision or a book still acknowledges the command; the absent values
        // are handed to the store as JSON null.
        ack["revision"] = reply.is_object() && reply.contains("revision") ? reply["revision"] : Json();
        ack["record"] = reply.is_object() && reply.contains("book") ? reply["book"] : Json();
        Json response = {{"acknowledged", Json::array({std::move(ack)})}};
        // Stays null when the reply carries no movement, which the transaction below takes as the
        // sign to skip applyPage.
        Json page;
        if (const Json *movement = jsonMember(reply, "movement"); movement && !movement->is_null())
            page = {{"movements", Json::array({*movement})}};
        // The acknowledgement and the movement are written in one transaction, so the database
        // never holds one without the other if either write fails.
        co_await toTask(db->transaction(
            [](Connection &c, const Json &r, const Json &p) {
                BookSyncStore::applyResponse(c, r);
                if (!p.is_null())
                    MovementService::applyPage(c, p);
            },
            std::move(response), std::move(page)));
        ++sent;
        co_return true;
    }

    // The conflict entry a refused command becomes, or none when the failure
    // must end the pass.
    static std::optional<Json> conflictOf(const Json &row, const ApiException &failure)
    {
        // Sorts the failure by status. A 404 without a body becomes a conflict with revision 0, a
        // null record and no fields; a 409 whose book has revision 7 becomes one with revision 7
        // and that book as the record. A 401 or 503 gives none and is raised by the caller.
        const int status = failure.statusCode().value_or(0);
        const Json *body = failure.body();
        const bool invalidOrGone = status == 400 || status == 404 || status == 410 || status == 422;
        // A 409 needs its body, because the conflicting fields are read from it further down; the
        // other four statuses can do without one.
        if (!invalidOrGone && !(status == 409 && body))
            return std::nullopt;
        // A null book counts as none: the server has no copy.
        const Json *book = body ? jsonMember(*body, "book") : nullptr;
        if (book && book->is_null())
            book = nullptr;
        // A book that is neither null nor an object cannot serve as a record, so the failure is
        // treated as one that ends the pass.
        if (book && !book->is_object())
            return std::nullopt;

        Json entry = Json::object();
        entry["uuid"] = row["uuid"];
        entry["mutationId"] = row["mutationId"];
        const Json *revision = book ? jsonMember(*book, "revision") : nullptr;
        entry["revision"] = revision ? *revision : Json(0);
        entry["record"] = book ? *book : Json();
        if (invalidOrGone) {
            entry["conflictingFields"] = Json::array();
            entry["message"] = toStd(failure.message());
        } else {
            const Json *fields = jsonMember(*body, "conflictingFields");
            // A 409 that names no list of fields is recorded against ownershipState, so its
            // conflict entry does not go without a field. An empty array from the server is kept
            // as it is.
            entry["conflictingFields"] =
                fields && fields->is_array() ? *fields : Json::array({"ownershipState"});
        }
        return entry;
    }

    // Outbox cycles until one moves nothing out of the outbox.
    QCoro::Task<void> pushOutbox()
    {
        for (;;) {
            co_await guard();
            const QList<Json> rows = co_await toTask(db->run([](Connection &c) { return BookSyncStore::freezeNext(c); }));
            if (rows.isEmpty()) {
                // An empty outbox still makes one exchange without changes, which pulls the
                // server's book changes. A cycle that moved rows out leads back here once nothing
                // is left to send.
                co_await exchange({});
                co_return;
            }
            QSet<QString> left;
            QList<Json> payloads;
            for (const Json &row : rows) {
                // Commands are sent one at a time as they are met, while patches are only
                // collected. All commands of a cycle have therefore been answered before its first
                // patch batch leaves.
                if (row.contains("command")) {
                    if (co_await sendCommand(row))
                        left.insert(toQ(row["mutationId"].get<std::string>()));
                    continue;
                }
                Json payload = Json::object();
                payload["uuid"] = row["uuid"];
                payload["mutationId"] = row["mutationId"];
                payload["baseRevision"] = row["baseRevision"];
                payload["patch"] = row["patch"];
                payloads.append(std::move(payload));
            }
            QSet<QString> patched;
            if (!payloads.isEmpty()) {
                for (QList<Json> &batch : SyncService::batchPayloads(payloads)) {
                    // Batches go out one after the other. The last callback throws, so a single
                    // patch the server still finds too large ends the pass instead of being
                    // skipped.
                    patched |= co_await SyncService::exchangeWithAdaptiveSplit(
                        std::move(batch), [this](QList<Json> p) { return exchange(std::move(p)); },
                        [](const ApiException &failure) { throw failure; });
                }
            }
            // Only rows of this cycle that really left the outbox let another
            // cycle start: an acknowledgement of an id not sent, or one the
            // store could not match, would otherwise hand out the same rows
            // for ever.
            QStringList candidates;
            for (const Json &payload : payloads) {
                const QString id = toQ(payload["mutationId"].get<std::string>());
                if (patched.contains(id))
                    candidates.append(id);
            }
            // Counts the acknowledged ids whose row is still in the outbox, each as 0 or 1. With
            // three candidates and one still there, two have left and the loop goes round again.
            const int stillThere = candidates.isEmpty() ? 0 : co_await toTask(db->run(
                [](Connection &c, const QStringList &ids) {
                    int n = 0;
                    for (const QString &id : ids)
                        n += c.queryInt64("SELECT COUNT(*) FROM sync_outbox WHERE mutation_id = ?", id).value_or(0) > 0;
                    return n;
                },
                candidates));
            if (left.isEmpty() && candidates.size() - stillThere == 0)
                co_return;
        }
    }

    // Movement or notification pages while the server reports more.
    template <typename Store>
    QCoro::Task<void> pullPages(QString path, QString cursorKey, Store store)
    {
        // The next round takes its cursor from the database, not from the reply, so `store` must
        // save the new cursor under `cursorKey` along with the page. If it did not, the same page
        // would be requested again.
        for (;;) {
            const qint64 cursorSent = co_await cursor(cursorKey);
            Json body = Json::object();
            body["token"] = toStd(session.token);
            body["cursor"] = cursorSent;
            const Json reply = co_await post(path, std::move(body));
            co_await toTask(db->transaction(store, reply));
            if (!nextPageWanted(reply, cursorSent))
                co_return;
        }
    }

    QCoro::Task<void> acknowledgeNotifications()
    {
        std::optional<QString> deviceId;
        for (;;) {
            const PendingAcknowledgements pending = co_await toTask(
                db->run([](Connection &c) { return NotificationService::pendingAcknowledgements(c); }));
            if (pending.isEmpty())
                co_return;
            // Fetched at most once per pass, and only when there is something to acknowledge.
            if (!deviceId)
                deviceId = co_await settings->deviceId();
            Json body = Json::object();
            body["token"] = toStd(session.token);
            body["deviceId"] = toStd(*deviceId);
            body["ids"] = Json::array();
            for (const QString &id : pending.ids)
                body["ids"].push_back(toStd(id));
            body["readIds"] = Json::array();
            for (const QString &id : pending.readIds)
                body["readIds"].push_back(toStd(id));
            co_await post(QStringLiteral("/api/notifications-ack.php"), std::move(body));
            // Passes back exactly the ids that were sent. One that became pending during the
            // request is not among them and is picked up by the next round, which ends the loop
            // only when nothing is pending.
            co_await toTask(db->transaction(
                [](Connection &c, const QStringList &ids, const QStringList &readIds) {
                    NotificationService::acknowledged(c, ids, readIds);
                },
                pending.ids, pending.readIds));
        }
    }
};

} // namespace

SyncService::SyncService(std::shared_ptr<ApiClient> api, std::shared_ptr<AppDatabase> database,
                         std::shared_ptr<SettingsStore> settings, LibraryScope scope, StillAliveCheck stillAlive)
    : m_api(std::move(api)), m_database(std::move(database)), m_settings(std::move(settings)),
      m_scope(std::move(scope)), m_stillAlive(std::move(stillAlive))
{
}

QCoro::Task<SyncResult> SyncService::sync() const
{
    // The members are copied into this coroutine's frame before the first suspension, so the pass
    // does not touch the service object after it.
    SyncPass pass;
    pass.api = m_api;
    pass.db = m_database;
    pass.settings = m_settings;
    pass.isActive = m_stillAlive;
    const LibraryScope scope = m_scope;

    if (!pass.api || !pass.db || !pass.settings)
        throw ApiException(kWrongLibrary);
    const std::optional<AuthSession> session = co_await pass.settings->session();
    // The session's base is compared as it stands with the normalised base of the client, so it
    // has to be stored in normalised form. A mismatch of account, library kind or server stops the
    // pass before any request.
    if (!session || scope.kind() != LibraryKind::account
        || scope.id() != LibraryScope::account(session->apiBase, session->userId).id()
        || LibraryScope::normalizeApiBase(pass.api->baseUrl()) != session->apiBase)
        throw ApiException(kWrongLibrary);
    pass.session = *session;

    SyncResult result;
    const CoverSyncService covers(pass.db, CoverAssetStore(QFileInfo(pass.db->file()).absolutePath()), pass.api);

    // The flag takes the failure out of the handler, where nothing can be awaited. The guard that
    // follows tells an account change, which ends the pass, from a plain cover failure, which
    // becomes a warning.
    bool uploadFailed = false;
    try {
        co_await covers.uploadPending(pass.session, pass.currentCheck());
    } catch (...) {
        uploadFailed = true;
    }
    if (uploadFailed) {
        co_await pass.guard();
        result.coverWarning = kUploadWarning;
    }

    co_await pass.pushOutbox();
    co_await pass.pullPages(QStringLiteral("/api/movements.php"), QStringLiteral("movementCursor"),
                            [](Connection &c, const Json &page) { MovementService::applyPage(c, page); });
    co_await pass.pullPages(QStringLiteral("/api/notifications.php"), QStringLiteral("notificationCursor"),
                            [](Connection &c, const Json &page) { NotificationService::persistPage(c, page); });
    co_await pass.acknowledgeNotifications();

    bool downloadFailed = false;
    try {
        co_await covers.downloadMissing(pass.session, pass.currentCheck());
    } catch (...) {
        downloadFailed = true;
    }
    if (downloadFailed) {
        co_await pass.guard();
        // The result holds one warning, so this text replaces that of an upload that failed
        // earlier in the pass.
        result.coverWarning = kDownloadWarning;
    }

    result.sent = pass.sent;
    result.received = pass.received;
    co_return result;
}

qint64 SyncService::payloadCost(const Json &payload)
{
    // The size of the serialised text in bytes, not characters, plus one for the comma that
    // separates it from the next entry in the array.
    return qint64(payload.dump().size()) + 1;
}

QList<QList<Json>> SyncService::batchPayloads(const QList<Json> &payloads)
{
    QList<QList<Json>> batches;
    QList<Json> current;
    qint64 currentCost = 0;
    for (const Json &payload : payloads) {
        const qint64 cost = payloadCost(payload);
        // A payload that exceeds the limit alone fits no batch, so the whole call fails and no
        // batch is returned. A cost equal to the limit is accepted.
        if (cost > maxBatchCost)
            throw ArgumentError(kRecordTooLarge);
        // Closes the batch when either limit would be passed, keeping the order of the payloads.
        // If the cost limit were 100, costs of 60, 30 and 20 would give one batch of 90 and one of
        // 20. The test for an empty batch prevents an empty one from being appended.
        if (!current.isEmpty() && (current.size() >= maxBatchPayloads || currentCost + cost > maxBatchCost)) {
            batches.append(std::move(current));
            current = {};
            currentCost = 0;
        }
        current.append(payload);
        currentCost += cost;
    }
    if (!current.isEmpty())
        batches.append(std::move(current));
    return batches;
}

QCoro::Task<QSet<QString>> SyncService::exchangeWithAdaptiveSplit(QList<Json> batch, Exchange exchange,
                                                                  SingleTooLarge onSingleTooLarge)
{
    std::optional<ApiException> tooLarge;
    try {
        // Given a copy, because the batch is still needed for splitting if the server refuses it.
        co_return co_await exchange(batch);
    } catch (const ApiException &failure) {
        if (failure.error() != kBatchTooLarge || batch.isEmpty())
            throw;
        tooLarge = failure;
    }
    if (batch.size() == 1) {
        onSingleTooLarge(*tooLarge);
        co_return QSet<QString>{};
    }
    // Halves until the pieces are accepted: 5 becomes 2 and 3, and a refused 3 becomes 1 and 2.
    // From two entries on, both halves are non-empty and smaller, so the recursion ends.
    const qsizetype half = batch.size() / 2;
    // The first half is finished before the second starts, which keeps the order of the changes.
    // If the second then fails, its exception leaves this function and the ids of the first are
    // not returned.
    QSet<QString> ids = co_await exchangeWithAdaptiveSplit(batch.first(half), exchange, onSingleTooLarge);
    ids |= co_await exchangeWithAdaptiveSplit(batch.sliced(half), exchange, onSingleTooLarge);
    co_return ids;
}

} // namespace veltrane
