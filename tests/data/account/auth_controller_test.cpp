// The registry's sign-in state against the fake server: the latest
// operation wins, sign-out never waits on the server, refusals that are not
// "unauthorized" keep the sign-in, and a deleted account's library stays.
#include "data/account/auth_controller.h"

#include "data/account/base_url_notifier.h"
#include "data/api/api_client.h"
#include "data/libraries/library_scope_store.h"
#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "providers/account_facet.h"
#include "providers/settings_facet.h"
#include "support/registry_fixture.h"
#include "support/fake_account_server.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::FakeProductServer;
using test::ScriptStep;
using test::runTask;
using test::settleEvents;
using test::waitUntil;

const QString kOtherEmail = QStringLiteral("second.reader@example.test");
const QString kOtherPassword = QStringLiteral("pw-second-Reader-61");

// Runs a sign-in to its end and keeps what it answered.
QCoro::Task<> recordSignIn(AuthController *auth, QString email, QString password, std::optional<bool> *answer)
{
    *answer = co_await auth->login(std::move(email), std::move(password));
}

class AuthControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.addAccount(QStringLiteral("tok-second-reader"), 61);
        server.addLogin(kOtherEmail, kOtherPassword, QStringLiteral("tok-second-reader"));
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
        };
        registry = &fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        auth = registry->facet<AccountFacet>().authController();
        QObject::connect(auth, &AuthController::stateChanged, [this] { states.append(describe()); });
    }

    // "out", "loading", "error" or the signed-in address.
    QString describe() const
    {
        const AuthController::State &state = auth->state();
        if (state.isLoading())
            return QStringLiteral("loading");
        if (state.hasError())
            return QStringLiteral("error");
        return state.value() ? state.value()->email : QStringLiteral("out");
    }

    std::optional<AuthSession> stored() { return runTask(registry->facet<SettingsFacet>().settingsStore()->session()); }

    void signInFixture()
    {
        ASSERT_TRUE(runTask(auth->login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword())));
        ASSERT_TRUE(fixture.openOn(account().id()));
        states.clear();
    }

    LibraryScope account() const { return LibraryScope::account(server.origin(), FakeAccountServer::fixtureUserId()); }

    FakeAccountServer server;
    test::RegistryFixture fixture;
    ProviderRegistry *registry = nullptr;
    AuthController *auth = nullptr;
    QStringList states;
};

TEST_F(AuthControllerTest, OfTwoQuickSignInsOnlyTheSecondPublishes)
{
    // The first answer comes after the second one's.
    server.script("/api/login.php", ScriptStep::late(400));
    std::optional<bool> first;
    std::optional<bool> second;
    auto a = recordSignIn(auth, FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword(), &first);
    auto b = recordSignIn(auth, kOtherEmail, kOtherPassword, &second);
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    EXPECT_FALSE(*first);
    EXPECT_TRUE(*second);
    EXPECT_EQ(states, (QStringList{"loading", "loading", kOtherEmail}));
    // The overtaken sign-in did not overwrite the stored one either.
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->email, kOtherEmail);
    EXPECT_EQ(auth->session(), stored());
}

TEST_F(AuthControllerTest, AFailedSignInPublishesItsFailureAndNeverEndsTheStoredSignIn)
{
    signInFixture();
    const std::optional<AuthSession> before = stored();
    EXPECT_FALSE(runTask(auth->login(FakeProductServer::fixtureEmail(), QStringLiteral("pw-wrong-guess-55"))));
    EXPECT_EQ(states, (QStringList{"loading", "error"}));
    try {
        std::rethrow_exception(auth->state().error());
    } catch (const ApiException &e) {
        EXPECT_EQ(e.statusCode(), 401);
    }
    settleEvents();
    // The refusal carried no token, and its code is not "unauthorized".
    EXPECT_EQ(stored(), before);
}

TEST_F(AuthControllerTest, SignOutIsImmediateWhileTheServerIsUnreachable)
{
    signInFixture();
    server.script("/api/logout.php", ScriptStep::droppedBefore());
    auto out = auth->logout();
    // Published before the server was even asked.
    EXPECT_EQ(states, QStringList{"out"});
    runTask(std::move(out));
    EXPECT_FALSE(stored());
    EXPECT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
}

TEST_F(AuthControllerTest, AStaleRefusalLeavesTheNewerSignIn)
{
    signInFixture();
    const QString earlier = stored()->token;
    ASSERT_TRUE(runTask(auth->login(kOtherEmail, kOtherPassword)));
    states.clear();

    // A request of the earlier sign-in, refused as unauthorised.
    server.revokeToken(earlier);
    const auto client = registry->facet<AccountFacet>().apiClientProvider()->value();
    EXPECT_THROW(runTask(client->post(QStringLiteral("/api/sync.php"),
                                      Json{{"token", toStd(earlier)}, {"protocolVersion", 3}})),
                 ApiException);
    settleEvents();
    EXPECT_TRUE(states.isEmpty());
    ASSERT_TRUE(auth->session());
    EXPECT_EQ(auth->session()->email, kOtherEmail);
    EXPECT_EQ(stored(), auth->session());
}

TEST_F(AuthControllerTest, ARevokedTokenSignsOutAndKeepsTheLibrary)
{
    signInFixture();
    server.revokeToken(stored()->token);
    const auto client = registry->facet<AccountFacet>().apiClientProvider()->value();
    EXPECT_THROW(runTask(client->post(QStringLiteral("/api/sync.php"),
                                      Json{{"token", toStd(stored()->token)}, {"protocolVersion", 3}})),
                 ApiException);
    ASSERT_TRUE(waitUntil([&] { return !auth->session(); }));
    EXPECT_FALSE(stored());
    EXPECT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    // The account's library folder stays where it was.
    EXPECT_TRUE(QFileInfo(QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/") + account().id())).isDir());
}

TEST_F(AuthControllerTest, AWrongPasswordOnDeletionRaisesAndChangesNothing)
{
    signInFixture();
    const std::optional<AuthSession> before = stored();
    EXPECT_THROW(runTask(auth->deleteAccount(QStringLiteral("pw-wrong-guess-55"))), ApiException);
    settleEvents();
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(auth->session(), before);
}

TEST_F(AuthControllerTest, DeletionEndsSignedOutWithTheLibraryListedAsRecovered)
{
    signInFixture();
    runTask(auth->deleteAccount(FakeProductServer::fixturePassword()));
    EXPECT_EQ(states, QStringList{"out"});
    EXPECT_FALSE(stored());
    EXPECT_FALSE(server.userIdOf(FakeProductServer::fixtureEmail()));
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));

    const auto &folders = registry->facet<SettingsFacet>().libraryScopeStoreProvider()->state();
    ASSERT_EQ(folders.state(), AsyncState::value);
    const QList<LibraryScope> listed = runTask(folders.value()->available());
    const bool recovered = std::any_of(listed.cbegin(), listed.cend(), [&](const LibraryScope &scope) {
        return scope.id() == account().id() && scope.kind() == LibraryKind::recovered;
    });
    EXPECT_TRUE(recovered);
}

TEST_F(AuthControllerTest, ASignInThatCameDuringADeletionStays)
{
    signInFixture();
    server.script("/api/delete.php", ScriptStep::late(300));
    auto deleting = auth->deleteAccount(FakeProductServer::fixturePassword());
    ASSERT_TRUE(runTask(auth->login(kOtherEmail, kOtherPassword)));
    runTask(std::move(deleting));
    ASSERT_TRUE(auth->session());
    EXPECT_EQ(auth->session()->email, kOtherEmail);
    EXPECT_EQ(stored(), auth->session());
}

// A new server address signs out and stores the address in its normal form;
// one that is refused changes nothing at all.
TEST_F(AuthControllerTest, TheServerAddressIsStoredNormalisedOrRefusedWithoutAChange)
{
    signInFixture();
    BaseUrlNotifier *base = registry->facet<AccountFacet>().baseUrlProvider()->holder();
    const std::optional<AuthSession> session = stored();
    const char *refused[] = {
        "http://books.example.com",        "https://reader:secret@books.example.com",
        "https://books.example.com/?x=1",  "https://books.example.com/#top",
        "not an address at all",           "",
    };
    for (const char *address : refused) {
        try {
            runTask(base->set(QString::fromUtf8(address)));
            ADD_FAILURE() << address << " was accepted";
        } catch (const ArgumentError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Use an HTTPS server URL without credentials, query or fragment."))
                << address;
        }
    }
    settleEvents();
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(stored(), session);
    EXPECT_EQ(runTask(registry->facet<SettingsFacet>().settingsStore()->baseUrlOverride()), std::nullopt);
    EXPECT_EQ(base->value(), server.origin());

    const auto client = registry->facet<AccountFacet>().apiClientProvider()->value();
    runTask(base->set(QStringLiteral(" https://Books.Example.COM:443/shelf// ")));
    EXPECT_EQ(runTask(registry->facet<SettingsFacet>().settingsStore()->baseUrlOverride()), QStringLiteral("https://books.example.com/shelf"));
    EXPECT_EQ(base->value(), QStringLiteral("https://books.example.com/shelf"));
    EXPECT_EQ(registry->facet<AccountFacet>().apiClientProvider()->value()->baseUrl(), QStringLiteral("https://books.example.com/shelf"));
    EXPECT_NE(registry->facet<AccountFacet>().apiClientProvider()->value(), client);
    EXPECT_FALSE(stored());
    EXPECT_EQ(states, QStringList{"out"});
}

} // namespace
} // namespace veltrane
