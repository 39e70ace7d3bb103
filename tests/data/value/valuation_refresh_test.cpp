// ValuationService::refresh against the product's fake server.
#include "data/value/valuation_service.h"

#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "support/deep_json.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "data/db/app_database.h"
#include "util/json.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace veltrane;
using namespace veltrane::test;

namespace {

const QByteArray kPath = "/api/valuation.php";

// Keeps the order of the request body, so comparing the result with a slice of the input checks
// order as well as content.
QStringList uuidsIn(const HttpRequest &request)
{
    QStringList out;
    const Json body = FakeProductServer::bodyOf(request);
    for (const Json &uuid : body["uuids"])
        out.append(toQ(uuid.get<std::string>()));
    return out;
}

// Answers each request with one accepted object per uuid.
HttpReply acceptAll(const HttpRequest &, const Json &body)
{
    // Starting from an explicit array keeps the reply a list even for no uuids; a default Json
    // value would be written as null.
    Json valuations = Json::array();
    for (const Json &uuid : body["uuids"])
        valuations.push_back({{"uuid", uuid}, {"status", "pending"}});
    return HttpReply::json(QByteArray::fromStdString(Json{{"valuations", valuations}}.dump()));
}

// The outcome of a refresh run in the background.
struct RefreshRun {
    // Set after success and after an ApiException alike, so a test can poll it. Any other
    // exception skips it.
    bool done = false;
    std::optional<int> accepted;
    QString failure;
    // Stays empty when the failure carries no HTTP status, such as a dropped connection.
    std::optional<int> status;
};

// The list is taken by value and so lives in the coroutine's own frame. The service and `out` are
// only pointed to: the caller must keep both alive until the task has ended.
QCoro::Task<void> runRefresh(const ValuationService *service, QStringList uuids, RefreshRun *out)
{
    try {
        out->accepted = co_await service->refresh(std::move(uuids));
    } catch (const ApiException &error) {
        out->failure = error.message();
        out->status = error.statusCode();
    }
    out->done = true;
}

// A signed-in account on the fake server. The saved session, the client's address and the library
// scope must name the same server and user, because refresh turns down any other combination.
// Tests then change the server's replies, the session or the alive flag.
class ValuationRefreshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runTask(settings->saveSession(server.origin(), QStringLiteral("a@example.org"),
                                      FakeProductServer::fixtureToken(), kUser));
        // The standing answer for this path; steps queued with script() take its place until they
        // are used up.
        server.route(kPath, &acceptAll);
    }

    // Each call gives a new service over the same database, settings and flag. The check captures
    // its own shared pointer to the flag, so a later store() on `alive` also reaches services
    // built before it.
    std::unique_ptr<ValuationService> makeService()
    {
        auto api = std::make_shared<ApiClient>(server.origin(), server.newClient(), ApiClient::UnauthorizedHook());
        return std::make_unique<ValuationService>(database, std::move(api), settings,
                                                  LibraryScope::account(server.origin(), kUser),
                                                  [alive = alive] { return alive->load(); });
    }
    // The unnamed service lives until the whole expression ends, so it outlasts the task. A failed
    // refresh leaves here as an exception.
    int refresh(QStringList uuids) { return runTask(makeService()->refresh(std::move(uuids))); }
    RefreshRun refreshFailing(QStringList uuids)
    {
        // Held in a local because runRefresh keeps only a plain pointer to it.
        const auto service = makeService();
        RefreshRun run;
        runTask(runRefresh(service.get(), std::move(uuids), &run));
        return run;
    }

    static constexpr qint64 kUser = 42;
    FakeProductServer server;
    // Declared before the database, so it is destroyed after it: the fixture lets go of the
    // database before the folder object goes.
    TempDir dir;
    std::shared_ptr<AppDatabase> database = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(secure);
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace

TEST_F(ValuationRefreshTest, PostsRunsOf50FirstSeenFirstAndAddsTheAcceptedCounts)
{
    QStringList given;
    QStringList distinct;
    // Builds 120 distinct uuids, "copy-000" to "copy-119", with repeats between them. At i = 10
    // the remainder is 3, so distinct[5], "copy-005", is given again. i / 2 is never above i, so
    // the repeated entry exists already. That makes 17 repeats, and two more follow below.
    for (int i = 0; i < 120; ++i) {
        const QString uuid = QStringLiteral("copy-%1").arg(i, 3, 10, QLatin1Char('0'));
        distinct.append(uuid);
        given.append(uuid);
        // Some copies given again, before and after their first place.
        if (i % 7 == 3)
            given.append(distinct[i / 2]);
    }
    given.prepend(QStringLiteral("copy-000"));
    given.append(QStringLiteral("copy-119"));

    // The list has 139 entries, so counting repeats would give 139 here.
    EXPECT_EQ(refresh(given), 120);
    const QList<HttpRequest> requests = server.requests(kPath);
    // The number of requests alone would not reveal repeats, since 139 entries also fill three
    // runs. The slices below do, as they must match the distinct list exactly.
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(uuidsIn(requests[0]), distinct.mid(0, 50));
    EXPECT_EQ(uuidsIn(requests[1]), distinct.mid(50, 50));
    EXPECT_EQ(uuidsIn(requests[2]), distinct.mid(100, 20));
    for (const HttpRequest &request : requests) {
        // The exact key list: the token travels in the body beside the uuids, and nothing else is
        // sent.
        EXPECT_EQ(FakeProductServer::keysOf(request), (QStringList{"token", "uuids"}));
        EXPECT_EQ(FakeProductServer::bodyOf(request)["token"], toStd(FakeProductServer::fixtureToken()));
    }
}

TEST_F(ValuationRefreshTest, AReplyNestedTooDeepFailsAsAMalformedReply)
{
    for (const Nesting kind : {Nesting::objects, Nesting::arrays}) {
        SCOPED_TRACE(nestingName(kind));
        // The valuations part is well formed and would count as one. Only the added member is
        // nested 100000 deep, so an empty count shows that the whole reply was refused.
        const std::string reply = withMember(R"({"valuations":[{"uuid":"a"}]})", "evidence", nestedJson(100000, kind));
        server.script(kPath, ScriptStep::answer(HttpReply::json(QByteArray::fromStdString(reply))));
        const RefreshRun run = refreshFailing({QStringLiteral("a")});
        EXPECT_EQ(run.accepted, std::nullopt);
        EXPECT_EQ(run.failure, QStringLiteral("Unexpected server response (200)."));
        // The request itself succeeded, so the failure still carries status 200 although the body
        // could not be used.
        EXPECT_EQ(run.status, 200);
    }
}

TEST_F(ValuationRefreshTest, CountsOnlyTheObjectsWithoutAnError)
{
    struct Case {
        const char *name;
        const char *reply;
        int accepted;
    };
    // An entry counts if it is an object whose "error" is absent or null; it needs no uuid, so {}
    // counts. An empty error text is still an error. A list inside the list is not searched for
    // objects. A reply without "valuations" gives 0 and does not fail.
    const Case cases[] = {
        {"two objects, one with an error, and a text", R"({"valuations":[{"uuid":"a"},{"uuid":"b","error":"no_isbn"},"c"]})",
         1},
        {"a null error counts", R"({"valuations":[{"uuid":"a","error":null},{}]})", 2},
        {"an empty error text does not", R"({"valuations":[{"uuid":"a","error":""}]})", 0},
        {"numbers, nulls and lists", R"({"valuations":[1,null,[{}],true]})", 0},
        {"no valuations", R"({"queued":3})", 0},
        {"other keys beside", R"({"valuations":[{}],"note":"x"})", 1},
    };
    for (const Case &c : cases) {
        server.script(kPath, ScriptStep::answer(HttpReply::json(c.reply)));
        EXPECT_EQ(refresh({QStringLiteral("a")}), c.accepted) << c.name;
    }
}

TEST_F(ValuationRefreshTest, AFailedRequestFailsTheWholeRefresh)
{
    // Sixty uuids make two requests, of 50 and 10, so the second can fail after the first was
    // accepted.
    QStringList sixty;
    for (int i = 0; i < 60; ++i)
        sixty.append(QStringLiteral("c%1").arg(i));

    struct Case {
        const char *name;
        ScriptStep second;
        int times;
        std::optional<int> status;
    };
    // The first case sends "valuations" as an object, {"uuid":"a"}, where a list is expected;
    // unlike an absent key, this is a failure. Only the 401 and the 500 pass on a status.
    const Case cases[] = {
        {"valuations not a list", ScriptStep::json(Json{{"valuations", {{"uuid", "a"}}}}), 1, std::nullopt},
        {"401", ScriptStep::json(test::reply("error-unauthorized"), 401), 1, 401},
        {"500", ScriptStep::answer(HttpReply::text("oops", 500)), 1, 500},
        {"a dropped connection", ScriptStep::droppedBefore(), 1, std::nullopt},
    };
    for (const Case &c : cases) {
        // The first run of 50 is accepted; the count is not returned.
        server.script(kPath, ScriptStep::answer(acceptAll({}, Json{{"uuids", Json::array({"a", "b"})}})));
        // Queued behind the accepted reply, so it meets the second request.
        server.script(kPath, c.second, c.times);
        const RefreshRun run = refreshFailing(sixty);
        EXPECT_TRUE(run.done) << c.name;
        EXPECT_FALSE(run.accepted) << c.name;
        EXPECT_FALSE(run.failure.isEmpty()) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        // Both steps were used, so the failure came from the second request and not from the
        // first.
        EXPECT_EQ(server.scriptedLeft(kPath), 0) << c.name;
    }
}

// A library switch (the service's entry rebuilt) or a sign-out while a reply
// is out ends the refresh without counting that reply, and sends no more.
TEST_F(ValuationRefreshTest, ALibraryChangeOrSignOutMidRefreshEndsIt)
{
    QStringList sixty;
    for (int i = 0; i < 60; ++i)
        sixty.append(QStringLiteral("c%1").arg(i));

    for (const char *change : {"library switch", "sign-out"}) {
        SCOPED_TRACE(change);
        // The server keeps counting across both rounds, so each round compares with its own
        // starting count.
        const int before = server.count(kPath);
        // The round before leaves the flag down or the session cleared. Both are restored, so that
        // each round tests one change alone.
        alive->store(true);
        runTask(settings->saveSession(server.origin(), QStringLiteral("a@example.org"),
                                      FakeProductServer::fixtureToken(), kUser));
        const auto service = makeService();
        // Must come before the refresh starts, or the reply could arrive before the change is
        // made.
        server.https().hold(kPath);
        RefreshRun run;
        auto task = runRefresh(service.get(), sixty, &run);
        // Waits until the request is really out. A change made earlier would test the other case,
        // the one after the loop, where nothing is sent.
        ASSERT_TRUE(waitUntil([&] { return server.https().heldCount(kPath) == 1; }));
        if (QByteArray(change) == "library switch")
            alive->store(false);
        else
            runTask(settings->clearSession());
        server.https().release(kPath);
        ASSERT_TRUE(waitUntil([&] { return run.done; }));
        EXPECT_EQ(run.failure, "The library changed.");
        EXPECT_FALSE(run.accepted);
        // Sixty uuids would need a second request; a difference of 1 shows it was never sent.
        EXPECT_EQ(server.count(kPath) - before, 1);
    }

    // Switched before the first request: nothing is sent.
    alive->store(false);
    // The last round signed out. Signing in again leaves the lowered flag as the only reason to
    // stop.
    runTask(settings->saveSession(server.origin(), QStringLiteral("a@example.org"),
                                  FakeProductServer::fixtureToken(), kUser));
    const int before = server.count(kPath);
    EXPECT_EQ(refreshFailing({QStringLiteral("a")}).failure, "The library changed.");
    EXPECT_EQ(server.count(kPath), before);
}
