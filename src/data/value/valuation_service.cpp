/*
 * Reads and watches the stored value state of a copy, records its binding, and asks the server to
 * refresh values in batches. Reads and edits go through the local database, while a refresh only
 * talks to the server and returns how many copies it accepted. The public methods copy what they
 * need out of the service before any wait, so the work can outlive it. A refresh compares the
 * sign-in with the one read at its start around every request, and stops with an exception on a
 * mismatch.
 */
#include "data/value/valuation_service.h"

#include "data/api/api_client.h"
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/api/api_exception.h"
#include "data/settings/settings_store.h"
#include "data/outbox/book_sync_store.h"
#include "data/value/edition_formats.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QSet>

namespace veltrane {

namespace {

const QString kPath = QStringLiteral("/api/valuation.php");

// Copies the server took on: the objects of "valuations" without an error.
int acceptedCount(const Json &reply)
{
    // A reply without the list counts as zero accepted, while a list of the wrong type fails the
    // refresh.
    const auto valuations = reply.find("valuations");
    if (valuations == reply.end())
        return 0;
    if (!valuations->is_array())
        throw ApiException(QStringLiteral("The server's valuation reply is not a list."));
    int accepted = 0;
    for (const Json &element : *valuations) {
        if (!element.is_object())
            continue;
        // An explicit null error counts as success. The list [{}, {"error": null}, {"error": "x"},
        // 5] gives 2.
        const auto error = element.find("error");
        if (error == element.end() || error->is_null())
            ++accepted;
    }
    return accepted;
}

[[noreturn]] void libraryChanged()
{
    throw ApiException(QStringLiteral("The library changed."));
}

// The registry still holds the service and the sign-in is the one read at
// the start.
QCoro::Task<bool> valuationStillCurrent(StillAliveCheck stillAlive, std::shared_ptr<SettingsStore> settings,
                               AuthSession session)
{
    // The registry check needs no wait, so it comes first; an empty callback skips it and leaves
    // the sign-in check alone to decide.
    if (stillAlive && !stillAlive())
        co_return false;
    co_return co_await settings->isCurrent(std::move(session));
}

// Runs on what it was handed, not on the service: the registry may drop the
// service (a library switch) while a request is out.
QCoro::Task<int> runRefresh(std::shared_ptr<ApiClient> api, std::shared_ptr<SettingsStore> settings,
                            LibraryScope scope, StillAliveCheck stillAlive, QStringList uuids)
{
    std::optional<AuthSession> session;
    if (settings)
        session = co_await settings->session();
    // The order matters: the session and client are dereferenced only after both are known to
    // exist. An empty uuid list must pass this check too, and then returns 0 without a request.
    const bool ownLibrary = session && api && isAccountLibraryOf(*api, *session, scope);
    if (!ownLibrary)
        throw ApiException(QStringLiteral("Sign in and select your account library to refresh values."));

    // Duplicates are dropped before batching so that a copy is neither sent nor counted twice,
    // even across batches. The list keeps first-seen order, which the set alone would not.
    QStringList unique;
    QSet<QString> seen;
    for (const QString &uuid : uuids) {
        if (!seen.contains(uuid)) {
            seen.insert(uuid);
            unique.append(uuid);
        }
    }

    int total = 0;
    // mid() shortens the last batch to what is left, so the size need not divide the count.
    for (qsizetype start = 0; start < unique.size(); start += ValuationService::kBatchSize) {
        if (!co_await valuationStillCurrent(stillAlive, settings, *session))
            libraryChanged();
        Json ids = Json::array();
        for (const QString &uuid : unique.mid(start, ValuationService::kBatchSize))
            ids.push_back(toStd(uuid));
        Json body = Json::object();
        body["token"] = toStd(session->token);
        body["uuids"] = std::move(ids);
        const Json reply = co_await api->post(kPath, std::move(body));
        // The sign-in may have changed while the request was out, so the check is repeated before
        // the reply is counted. Throwing here also discards the total of earlier batches, although
        // the server has already received them.
        if (!co_await valuationStillCurrent(stillAlive, settings, *session))
            libraryChanged();
        total += acceptedCount(reply);
    }
    co_return total;
}

QCoro::Task<void> runSetEdition(std::shared_ptr<AppDatabase> database, QString uuid, std::optional<QString> format)
{
    if (format && !isEditionFormat(*format))
        throw FormatError(QStringLiteral("Unsupported binding."));
    // Without a format the key is left out of the patch instead of being set to null; the target
    // currency is set either way.
    Json patch = Json::object();
    if (format)
        patch["format"] = toStd(*format);
    patch["targetCurrency"] = "USD";
    // One transaction: the copy is there, then patched (an unchanged patch
    // writes nothing and is no failure).
    QFuture<bool> job = database->transaction([uuid, patch = std::move(patch)](Connection &c) {
        // A missing copy is reported as false and becomes an exception only after the transaction
        // has finished.
        if (!BooksTable::getByUuid(c, uuid))
            return false;
        BookRepository::applyPatch(c, uuid, patch);
        return true;
    });
    if (!co_await job)
        throw StateError(QStringLiteral("This book is no longer in your library."));
}

} // namespace

ValuationService::ValuationService(std::shared_ptr<AppDatabase> database, std::shared_ptr<ApiClient> api,
                                   std::shared_ptr<SettingsStore> settings, LibraryScope scope,
                                   StillAliveCheck stillAlive)
    : m_database(std::move(database)), m_api(std::move(api)), m_settings(std::move(settings)),
      m_scope(std::move(scope)), m_stillAlive(std::move(stillAlive))
{
}

QCoro::Task<BookValueState> ValuationService::get(QString uuid) const
{
    // The local pointer lives in the coroutine's frame and keeps the database alive until the job
    // is done, even if the service is destroyed meanwhile.
    const std::shared_ptr<AppDatabase> database = m_database;
    // The job is made before the await: no temporaries live across it.
    QFuture<BookValueState> job =
        database->run([uuid](Connection &c) { return BookValueState(BookSyncStore::details(c, uuid)); });
    co_return co_await job;
}

WatchStream<BookValueState> ValuationService::watch(const QString &uuid) const
{
    return m_database->watch<BookValueState>(
        {QStringLiteral("books")}, [uuid](Connection &c) { return BookValueState(BookSyncStore::details(c, uuid)); });
}

// Not a coroutine itself: the arguments are copied or moved into the helper's frame during the
// call, so the service is not touched after the first wait. An unknown binding fails through the
// returned task, before the database is used.
QCoro::Task<void> ValuationService::setEdition(QString uuid, std::optional<QString> format) const
{
    return runSetEdition(m_database, std::move(uuid), std::move(format));
}

QCoro::Task<int> ValuationService::refresh(QStringList uuids) const
{
    return runRefresh(m_api, m_settings, m_scope, m_stillAlive, std::move(uuids));
}

} // namespace veltrane
