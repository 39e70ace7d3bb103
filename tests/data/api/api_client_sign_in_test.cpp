// The registry's API client against the fake server: a 401 "unauthorized"
// ends the stored sign-in only when the refused request carried its token.
#include "data/account/auth_controller.h"
#include "data/account/base_url_notifier.h"
#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "providers/account_facet.h"
#include "providers/settings_facet.h"
#include "support/registry_fixture.h"
#include "support/fake_product_server.h"
#include "util/json.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::FakeProductServer;
using test::HttpReply;
using test::runTask;
using test::waitUntil;

// The client and the body are taken by value, so the coroutine owns them while the request waits.
// The counter belongs to the caller and must outlive the task.
QCoro::Task<> postIgnoringRefusal(std::shared_ptr<ApiClient> client, Json body, int *refusals)
{
    try {
        co_await client->post(QStringLiteral("/api/sync.php"), std::move(body));
    } catch (const ApiException &e) {
        // Other failures are swallowed without being counted, so a test that expects a number of
        // refusals also proves that each was a 401 and not, say, an unreachable server.
        if (e.statusCode() == 401)
            ++*refusals;
    }
}

class ApiClientSignInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The route refuses every request, whatever token it carries. Any difference between the
        // tests comes from the token sent and the client used.
        server.route("/api/sync.php", HttpReply::json(R"({"error": "unauthorized", "message": "Signed out."})", 401));
        // Has to be set before make() below, which builds the registry with these options.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
        };
        // The session is written through a temporary store over the same secure storage, before
        // the registry exists, so that the registry starts out signed in as user 42.
        runTask(SettingsStore(fixture.secure)
                    .saveSession(server.origin(), FakeProductServer::fixtureEmail(),
                                 FakeProductServer::fixtureToken(), 42));
        registry = &fixture.make();
        account = LibraryScope::account(server.origin(), 42).id();
        ASSERT_TRUE(fixture.openOn(account));
        auth = registry->facet<AccountFacet>().authController();
        ASSERT_TRUE(auth->session().has_value());
        // Connected last, once the session is in place, so that the counter starts at zero for the
        // signed-in state.
        QObject::connect(auth, &AuthController::stateChanged, [this] { ++authChanges; });
    }

    // Reads what is stored, while auth->session() gives the controller's own state. The two can
    // differ, as the last test shows.
    bool storedSession() { return runTask(registry->facet<SettingsFacet>().settingsStore()->session()).has_value(); }

    FakeProductServer server;
    test::RegistryFixture fixture;
    ProviderRegistry *registry = nullptr;
    QString account;
    AuthController *auth = nullptr;
    int authChanges = 0;
};

TEST_F(ApiClientSignInTest, ARefusalWithoutTheStoredTokenLeavesTheSignIn)
{
    const auto client = registry->facet<AccountFacet>().apiClientProvider()->value();
    EXPECT_EQ(client->baseUrl(), server.origin());
    int refusals = 0;
    // No token at all, then the token of an earlier sign-in.
    runTask(postIgnoringRefusal(client, Json{{"since", 0}}, &refusals));
    // This token differs from the stored one, so its refusal says nothing about the current
    // sign-in.
    runTask(postIgnoringRefusal(client, Json{{"token", "tok-earlier-sign-in"}}, &refusals));
    EXPECT_EQ(refusals, 2);
    EXPECT_EQ(server.count("/api/sync.php"), 2);
    // Pending events run first; otherwise a change still waiting in the queue would be missed by
    // the zero below.
    test::settleEvents();
    EXPECT_EQ(authChanges, 0);
    EXPECT_TRUE(auth->session().has_value());
    EXPECT_TRUE(storedSession());
    EXPECT_TRUE(fixture.openOn(account));
}

TEST_F(ApiClientSignInTest, RefusalsOfTheStoredTokenEndTheSignInOnce)
{
    const auto client = registry->facet<AccountFacet>().apiClientProvider()->value();
    const Json body = {{"token", toStd(FakeProductServer::fixtureToken())}, {"since", 0}};
    int refusals = 0;
    // Two requests in flight, both refused: one expiry.
    auto first = postIgnoringRefusal(client, body, &refusals);
    // A QCoro task starts running when it is called, so both requests are under way before the
    // event loop turns and neither refusal can hold back the other.
    auto second = postIgnoringRefusal(client, body, &refusals);
    ASSERT_TRUE(waitUntil([&] { return refusals == 2; }));
    EXPECT_FALSE(storedSession());
    EXPECT_EQ(authChanges, 1);
    // Being signed out is an ordinary value without a session, not an error state.
    EXPECT_EQ(auth->state().state(), AsyncState::value);
    EXPECT_FALSE(auth->session().has_value());
    // The switch to the local library may come after the sign-out, so it is waited for.
    EXPECT_TRUE(waitUntil([&] { return fixture.openOn(QStringLiteral("local-v1")); }));
}

TEST_F(ApiClientSignInTest, AClientTheRegistryReplacedNeverSignsOutALaterSignIn)
{
    // The shared pointer keeps the old client alive and usable after the registry has let go of
    // it.
    const auto stale = registry->facet<AccountFacet>().apiClientProvider()->value();
    // A new server address rebuilds the client (and ends this sign-in).
    runTask(registry->facet<AccountFacet>().baseUrlProvider()->holder()->set(server.origin() + QStringLiteral("/v2")));
    ASSERT_NE(registry->facet<AccountFacet>().apiClientProvider()->value(), stale);
    ASSERT_TRUE(waitUntil([&] { return fixture.openOn(QStringLiteral("local-v1")); }));
    // Taken only after the move to the local library, so that the sign-out caused by the new
    // address is not counted against the old client.
    const int changesBefore = authChanges;

    // A later sign-in whose token the old client's request happens to carry.
    runTask(registry->facet<SettingsFacet>().settingsStore()->saveSession(server.origin() + QStringLiteral("/v2"),
                                                   FakeProductServer::fixtureEmail(),
                                                   FakeProductServer::fixtureToken(), 43));
    int refusals = 0;
    runTask(postIgnoringRefusal(stale, Json{{"token", toStd(FakeProductServer::fixtureToken())}}, &refusals));
    EXPECT_EQ(refusals, 1);
    test::settleEvents();
    // The stored token is forgotten, but the old client does not speak for the sign-in state.
    EXPECT_FALSE(storedSession());
    // Compared with the count before the request, because changing the address had already ended
    // the first sign-in.
    EXPECT_EQ(authChanges, changesBefore);
}

} // namespace
} // namespace veltrane
