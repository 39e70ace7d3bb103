/*
 * Gives each test a complete device whose calls block until done, so a scenario reads as a plain
 * sequence of steps. Tests write with addCopy(), edit() or transaction(), run a pass with sync()
 * or failedSync(), and read the outcome back through short database queries. The free functions at
 * the end look at the other side, turning the server's request log into lists that can be compared
 * directly. The service refers back to its device through a callback, so a SyncDevice must stay
 * where it was built and must not outlive its server.
 */
#pragma once

// One device of an account for the sync pass tests: its own library database,
// secure store, settings, server client and SyncService, on a shared
// FakeAccountServer.

#include "data/api/api_client.h"
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/db/db_test_support.h"
#include "data/feeds/notification_service.h"
#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/movements/movement_service.h"
#include "data/settings/settings_store.h"
#include "data/outbox/book_sync_store.h"
#include "data/sync/sync_service.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/fake_account_server.h"
#include "support/outbox.h"
#include "support/temp_dir.h"
#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrane::test {

struct SyncDevice {
    // Signs in to the fixture account. With `sameSignIn`, takes that
    // device's stored sign-in as it is: the account generation is
    // process-wide, and two processes would each hold the same one.
    explicit SyncDevice(FakeAccountServer &server, const SyncDevice *sameSignIn = nullptr)
        : server(server)
    {
        // The stored session and the library scope are both built from this one normalized form,
        // so the service finds them to be the same account.
        apiBase = LibraryScope::normalizeApiBase(server.origin());
        if (sameSignIn) {
            // The source device must already be signed in, since the result is dereferenced
            // unchecked. Just this key is copied, so the two devices keep separate device ids.
            const auto envelope = runTask(sameSignIn->secure->read(QStringLiteral("sessionEnvelopeV1")));
            runTask(secure->write(QStringLiteral("sessionEnvelopeV1"), *envelope));
        } else {
            runTask(settings->saveSession(apiBase, FakeAccountServer::fixtureEmail(), FakeAccountServer::fixtureToken(),
                                          FakeAccountServer::fixtureUserId()));
        }
        service = makeService(LibraryScope::account(apiBase, FakeAccountServer::fixtureUserId()));
    }

    // An empty `base` stands for the server's own origin. The call also replaces the `api` member,
    // but it returns the service without installing it, so the caller assigns `service` itself.
    std::unique_ptr<SyncService> makeService(LibraryScope scope, QString base = {})
    {
        if (base.isEmpty())
            base = server.origin();
        api = std::make_shared<ApiClient>(base, server.newClient(), ApiClient::UnauthorizedHook{});
        // The callback reads `alive` when it is called, not now, so a test can set it to false in
        // the middle of a pass.
        return std::make_unique<SyncService>(api, db, settings, std::move(scope), [this] { return alive; });
    }

    SyncResult sync() { return runTask(service->sync()); }
    // The pass's failure (with its kind kept), or none.
    std::optional<ApiException> failedSync()
    {
        // Other exception types pass through to the caller, so tests that expect one of those
        // catch it themselves.
        try {
            sync();
        } catch (const ApiException &e) {
            return e;
        }
        return std::nullopt;
    }

    template <typename F>
    auto sql(F fn)
    {
        // The qualification is needed: a plain `sql` would find this member function instead of
        // the helper in the namespace.
        return test::sql(*db, std::move(fn));
    }
    template <typename F>
    auto transaction(F fn)
    {
        return await(db->transaction(std::move(fn)));
    }
    // A new copy queued whole, as an add does.
    QString addCopy(const QString &title)
    {
        return transaction([title](Connection &c) {
            // The insert yields a row id while the other helpers work by uuid, so the row is read
            // back within the same transaction.
            const qint64 id = BookRepository::insertCopy(c, BooksCompanion::insert(title, BookList::library, true));
            return BooksTable::getById(c, id)->uuid;
        });
    }
    void edit(const QString &uuid, Json patch)
    {
        transaction([uuid, patch](Connection &c) { BookRepository::applyPatch(c, uuid, patch); });
    }
    std::optional<Book> book(const QString &uuid)
    {
        return sql([uuid](Connection &c) { return BooksTable::getByUuid(c, uuid); });
    }
    Json details(const QString &uuid)
    {
        return sql([uuid](Connection &c) { return BookSyncStore::details(c, uuid); });
    }
    std::vector<OutboxRow> outbox(const QString &uuid)
    {
        // Rows come oldest first, so index 0 is the one that leaves first.
        return sql([uuid](Connection &c) { return readOutbox(c, uuid); });
    }
    qint64 outboxSize()
    {
        // Counts frozen and blocked rows too, so zero means that nothing at all is waiting.
        return sql([](Connection &c) { return *c.queryInt64("SELECT COUNT(*) FROM sync_outbox"); });
    }
    qint64 cursor(const QString &key)
    {
        return sql([key](Connection &c) { return BookSyncStore::cursor(c, key); });
    }
    QList<Json> conflicts()
    {
        return sql([](Connection &c) { return BookSyncStore::conflicts(c); });
    }
    QString deviceId() { return runTask(settings->deviceId()); }

    FakeAccountServer &server;
    TempDir dir;
    // Needs `dir` above it for the path. Members are destroyed in reverse order, so the service
    // goes first and the directory after this reference to the database.
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(secure);
    QString apiBase;
    std::shared_ptr<ApiClient> api;
    bool alive = true;
    std::unique_ptr<SyncService> service;
};

// The "changes" lists of the logged sync requests, as mutation ids.
inline QList<QStringList> sentChanges(const FakeAccountServer &server)
{
    // One inner list per request, in the order sent. A request that just pulls gives an empty
    // list, which is how tests recognise the closing pull.
    QList<QStringList> out;
    for (const HttpRequest &request : server.requests("/api/sync.php")) {
        QStringList ids;
        // Being const, the body gets no default for an absent key, so each logged sync request
        // must carry "changes".
        const Json body = FakeProductServer::bodyOf(request);
        for (const Json &change : body["changes"])
            ids.append(toQ(change["mutationId"].get<std::string>()));
        out.append(ids);
    }
    return out;
}

inline QList<QByteArray> requestPaths(const FakeAccountServer &server)
{
    // The configuration request is left out, so expected lists name just the requests of the pass
    // itself.
    QList<QByteArray> out;
    for (const HttpRequest &request : server.requests())
        if (request.path != "/config.json")
            out.append(request.path);
    return out;
}

} // namespace veltrane::test
