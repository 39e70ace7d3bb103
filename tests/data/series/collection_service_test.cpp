// CollectionService against the stateful fake server: the watched set, the
// watch requests as sent, the guard before and after each request, and the
// server's refusals as the screens show them.
#include "data/series/collection_service.h"

#include "data/api/api_client.h"
#include "data/errors/user_errors.h"
#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/replies.h"
#include "support/sign_in.h"
#include "util/json.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace veltrane;
using namespace veltrane::test;

namespace {

const QByteArray kSeriesWatchPath = "/api/series-watch.php";

// The outcome of one service call. A finished call has done set, and a failed one also has
// failure; watched is filled only by a list call that succeeded, so an empty set differs from no
// set.
struct WatchCall {
    bool done = false;
    std::optional<QSet<QString>> watched;
    std::exception_ptr failure;

    // Empty when the call did not fail. An exception of another type gives a fixed text instead of
    // escaping, so the comparison in the test fails with a readable message.
    QString message() const
    {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const ApiException &error) {
            return error.message();
        } catch (...) {
            return QStringLiteral("not an ApiException");
        }
        return {};
    }
};

// The service is taken by value so that the coroutine keeps it alive while it is suspended. `out`
// is a plain pointer, so the caller must keep the WatchCall until done is set.
QCoro::Task<void> listWatchedInto(std::shared_ptr<const CollectionService> service, WatchCall *out)
{
    try {
        out->watched = co_await service->watchedSeries();
    } catch (...) {
        out->failure = std::current_exception();
    }
    out->done = true;
}

// The series is a copy for the same reason as the service: a reference could dangle once the
// coroutine has been suspended.
QCoro::Task<void> setWatchingInto(std::shared_ptr<const CollectionService> service, QString series, bool watching,
                          WatchCall *out)
{
    try {
        co_await service->setSeriesWatching(std::move(series), watching);
    } catch (...) {
        out->failure = std::current_exception();
    }
    out->done = true;
}

// Signs in to the fake server and builds services for that account. Each test can change one of
// the things the guard compares, the session, the scope, the client's base or the alive flag, and
// then looks at the message and at the requests that reached the server.
class CollectionServiceTest : public ::testing::Test {
protected:
    void SetUp() override { signIn(); }

    void signIn()
    {
        test::signIn(*settings, server.origin(), FakeAccountServer::fixtureUserId(), FakeAccountServer::fixtureToken(),
                     FakeAccountServer::fixtureEmail());
    }
    // The base is normalized, as the account scope is compared with the signed-in account and the
    // client's base.
    LibraryScope ownLibrary() const
    {
        return LibraryScope::account(LibraryScope::normalizeApiBase(server.origin()),
                                     FakeAccountServer::fixtureUserId());
    }
    // Without arguments this is the service that is allowed to send: own library, same server,
    // alive. An empty base stands for the fake server's own.
    std::shared_ptr<CollectionService> makeService(std::optional<LibraryScope> scope = std::nullopt,
                                                   QString base = {})
    {
        auto api = std::make_shared<ApiClient>(base.isEmpty() ? server.origin() : base, server.newClient(),
                                               ApiClient::UnauthorizedHook());
        // The callback holds its own share of the flag, so it stays valid however long the service
        // lives, and a test can flip the flag after the service is built.
        return std::make_shared<CollectionService>(std::move(api), settings, scope.value_or(ownLibrary()),
                                                   [alive = alive] { return alive->load(); });
    }
    WatchCall list(std::shared_ptr<CollectionService> service = nullptr)
    {
        WatchCall call;
        runTask(listWatchedInto(service ? service : makeService(), &call));
        return call;
    }
    WatchCall set(const QString &series, bool watching, std::shared_ptr<CollectionService> service = nullptr)
    {
        WatchCall call;
        runTask(setWatchingInto(service ? service : makeService(), series, watching, &call));
        return call;
    }

    FakeAccountServer server;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    // Built from the secure store above it, so the order of these two members matters.
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(secure);
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace

TEST_F(CollectionServiceTest, WatchesAndUnwatchesTheSeriesTextExactlyAsStored)
{
    // An account that watches nothing yields an empty set, not a missing one, which would mean
    // that the load failed.
    EXPECT_EQ(list().watched, QSet<QString>());

    // Edge blanks, case and a character outside the 16-bit range each have to survive. Trimming or
    // folding case would merge the first two series, and removing "dune" below would then take "
    // Dune " with it.
    for (const QString &series : {QStringLiteral(" Dune "), QStringLiteral("dune"), QStringLiteral("Ἰλιάς 𝔄")})
        EXPECT_FALSE(set(series, true).failure);
    EXPECT_EQ(server.watchedSeries(), (QStringList{" Dune ", "dune", "Ἰλιάς 𝔄"}));
    EXPECT_FALSE(set(QStringLiteral("dune"), false).failure);
    EXPECT_EQ(list().watched, (QSet<QString>{" Dune ", "Ἰλιάς 𝔄"}));

    // One list, three watches, one unwatch and a second list make six requests, so index 4 is the
    // unwatch.
    const QList<HttpRequest> requests = server.requests(kSeriesWatchPath);
    ASSERT_EQ(requests.size(), 6);
    EXPECT_EQ(FakeProductServer::keysOf(requests[0]), (QStringList{"token", "list"}));
    EXPECT_EQ(FakeProductServer::bodyOf(requests[0])["list"], true);
    EXPECT_EQ(FakeProductServer::keysOf(requests[1]), (QStringList{"token", "series", "watching"}));
    EXPECT_EQ(FakeProductServer::bodyOf(requests[1])["series"], " Dune ");
    EXPECT_EQ(FakeProductServer::bodyOf(requests[4])["watching"], false);
    for (const HttpRequest &request : requests)
        EXPECT_EQ(FakeProductServer::bodyOf(request)["token"], toStd(FakeAccountServer::fixtureToken()));
}

TEST_F(CollectionServiceTest, ReadsTheWatchedListInItsTextForm)
{
    struct Case {
        const char *name;
        const char *reply;
        std::optional<QSet<QString>> watched; // none: the load fails
    };
    // A missing or null list counts as empty, but another kind in its place is an error. Inside
    // the list, other kinds are taken as text: 3 becomes "3" and true becomes "true".
    const Case cases[] = {
        {"texts, repeats once", R"({"series":["Dune","Dune","dune"]})", QSet<QString>{"Dune", "dune"}},
        {"other kinds in their text form", R"({"series":[3,true,"x"]})", QSet<QString>{"3", "true", "x"}},
        {"no list", R"({"ok":true})", QSet<QString>()},
        {"a null list", R"({"series":null})", QSet<QString>()},
        {"a text, not a list", R"({"series":"Dune"})", std::nullopt},
        {"an object, not a list", R"({"series":{"Dune":true}})", std::nullopt},
    };
    for (const Case &c : cases) {
        server.script(kSeriesWatchPath, ScriptStep::answer(HttpReply::json(c.reply)));
        const WatchCall call = list();
        EXPECT_EQ(call.watched, c.watched) << c.name;
        // A call has to end with exactly one of the two, a set or a failure.
        EXPECT_EQ(bool(call.failure), !c.watched) << c.name;
    }
}

TEST_F(CollectionServiceTest, SignedOutListsNothingAndCannotWatch)
{
    // The service built afterwards still has the account's scope, so it is the missing session
    // alone that decides. Listing then gives an empty set, while watching fails with a request to
    // sign in.
    runTask(settings->clearSession());
    const WatchCall listed = list();
    EXPECT_EQ(listed.watched, QSet<QString>());
    EXPECT_FALSE(listed.failure);
    EXPECT_EQ(set(QStringLiteral("Dune"), true).message(), QStringLiteral("Sign in to watch a series."));
    // Both answers are given locally, before anything is sent.
    EXPECT_EQ(server.count(kSeriesWatchPath), 0);
}

TEST_F(CollectionServiceTest, OnlyTheSignedInAccountsOwnLibrarySends)
{
    struct Case {
        const char *name;
        std::function<std::shared_ptr<CollectionService>()> make;
    };
    // The services are made by functions because the last case changes the shared alive flag,
    // which must not happen before its turn.
    const Case cases[] = {
        {"the local library", [&] { return makeService(LibraryScope::local()); }},
        {"another account's library",
         [&] { return makeService(LibraryScope::account(LibraryScope::normalizeApiBase(server.origin()), 99)); }},
        {"a client on another base", [&] { return makeService(std::nullopt, QStringLiteral("https://127.0.0.1:1")); }},
        {"a rebuilt service",
         [&] {
             auto service = makeService();
             alive->store(false);
             return service;
         }},
    };
    for (const Case &c : cases) {
        // Has to come before make(), since the last case clears the flag in there and a reset
        // afterwards would undo it.
        alive->store(true);
        const auto service = c.make();
        EXPECT_EQ(list(service).message(), QStringLiteral("Select your account library for this action.")) << c.name;
        const WatchCall watched = set(QStringLiteral("Dune"), true, service);
        EXPECT_EQ(watched.message(), QStringLiteral("Select your account library for this action.")) << c.name;
        // Without a status the screens show the general service text.
        EXPECT_EQ(userError(watched.failure),
                  QStringLiteral("The service is unavailable. Your local changes are safe; try again later."))
            << c.name;
    }
    // The guard refuses before sending, so the server has not seen a single request from the four
    // services.
    EXPECT_EQ(server.count(kSeriesWatchPath), 0);
}

// The reply to a request whose account changed meanwhile is not taken,
// though the server applied it.
TEST_F(CollectionServiceTest, AnAccountChangeDuringTheRequestFailsIt)
{
    // The first round ends signed out and the second clears the flag, so each starts by signing in
    // and setting the flag again.
    for (const char *change : {"sign-out", "service rebuilt"}) {
        SCOPED_TRACE(change);
        signIn();
        alive->store(true);
        const auto service = makeService();
        // The hold has to be in place before the request starts, or the reply could arrive before
        // the account changes.
        server.https().hold(kSeriesWatchPath);
        WatchCall call;
        auto task = setWatchingInto(service, QStringLiteral("Dune"), true, &call);
        // Once the server holds the request, the check before sending has already passed. The
        // change made now can therefore be noticed only by the check after the reply.
        ASSERT_TRUE(waitUntil([&] { return server.https().heldCount(kSeriesWatchPath) == 1; }));
        if (QByteArray(change) == "sign-out")
            runTask(settings->clearSession());
        else
            alive->store(false);
        server.https().release(kSeriesWatchPath);
        ASSERT_TRUE(waitUntil([&] { return call.done; }));
        // The text differs from the refusal before sending, which shows that it was the second
        // check that failed the call.
        EXPECT_EQ(call.message(), QStringLiteral("The account changed. Reload this library."));
    }
}

TEST_F(CollectionServiceTest, ServerRefusalsReachTheScreensByTheirStatus)
{
    struct Case {
        ScriptStep step;
        const char *shown;
    };
    // The last answer has a plain text body, so the message cannot come from the server's JSON.
    // Its "oops" is not shown; the status 500 leads to the general service text.
    const Case cases[] = {
        {ScriptStep::json(test::reply("error-unauthorized"), 401),
         "Sign in again to continue. Your local books are safe."},
        {ScriptStep::json(test::reply("error-rate-limited"), 429), "Too many requests. Wait a moment and try again."},
        {ScriptStep::answer(HttpReply::text("oops", 500)),
         "The service is unavailable. Your local changes are safe; try again later."},
    };
    for (const Case &c : cases) {
        server.script(kSeriesWatchPath, c.step);
        const WatchCall call = set(QStringLiteral("Dune"), true);
        ASSERT_TRUE(call.failure) << c.shown;
        EXPECT_EQ(userError(call.failure), QString::fromUtf8(c.shown));
        // A refused request must leave the watched list as it was, which is empty here.
        EXPECT_TRUE(server.watchedSeries().isEmpty()) << c.shown;
    }
}
