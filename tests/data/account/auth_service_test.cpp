// The account service against the fake server: what sign-in and
// registration send and store, the replies that must store nothing,
// sign-out that never waits on the server, and account deletion.
#include "data/account/auth_service.h"

#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/replies.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::FakeProductServer;
using test::ScriptStep;
using test::runTask;

class AuthServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<AuthService> serviceOn(const QString &base)
    {
        auto api = std::make_shared<ApiClient>(base, server.newClient(), ApiClient::UnauthorizedHook{});
        return std::make_shared<AuthService>(api, settings);
    }

    std::optional<AuthSession> stored() { return runTask(settings->session()); }

    // The failure of a task, or none when it succeeded.
    template <typename T>
    std::optional<ApiException> failureOf(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const ApiException &e) {
            return e;
        }
        return std::nullopt;
    }

    FakeAccountServer server;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(secure);
    std::shared_ptr<AuthService> service = serviceOn(server.origin());
};

TEST_F(AuthServiceTest, SignInSendsTheTrimmedAddressAndTheExactPasswordAndStoresTheSession)
{
    const qint64 before = SettingsStore::accountGeneration();
    const QString password = QStringLiteral("  pw-with-blanks-7731 ");
    server.addAccount(QStringLiteral("tok-blank-owner"), 41);
    server.addLogin(QStringLiteral("blank.owner@example.test"), password, QStringLiteral("tok-blank-owner"));

    const AuthSession session =
        runTask(service->login(QStringLiteral(" \tblank.owner@example.test \n"), password));

    const QList<test::HttpRequest> sent = server.requests("/api/login.php");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(FakeProductServer::keysOf(sent[0]), (QStringList{"email", "password"}));
    const Json body = FakeProductServer::bodyOf(sent[0]);
    EXPECT_EQ(body["email"], "blank.owner@example.test");
    EXPECT_EQ(body["password"], toStd(password));

    // Each sign-in gets a token of its own, and that is the one stored.
    const QStringList tokens = server.tokensOf(QStringLiteral("blank.owner@example.test"));
    ASSERT_EQ(tokens.size(), 2);
    EXPECT_EQ(session.token, tokens.last());
    EXPECT_EQ(session.userId, 41);
    EXPECT_EQ(session.email, QStringLiteral("blank.owner@example.test"));
    EXPECT_EQ(session.apiBase, server.origin());
    EXPECT_GT(session.generation, before);
    EXPECT_EQ(stored(), session);
    // Nothing of the password is kept.
    for (auto it = secure->values().cbegin(); it != secure->values().cend(); ++it)
        EXPECT_FALSE(it.value().contains(QStringLiteral("pw-with-blanks"))) << it.key().toStdString();
}

TEST_F(AuthServiceTest, RegistrationMakesANewAccountAndRefusesATakenAddress)
{
    const AuthSession made =
        runTask(service->registerAccount(QStringLiteral("new.reader@example.test"), QStringLiteral("pw-new-Reader-93")));
    EXPECT_EQ(server.userIdOf(QStringLiteral("new.reader@example.test")), made.userId);
    EXPECT_NE(made.userId, FakeAccountServer::fixtureUserId());
    EXPECT_EQ(stored(), made);

    const std::optional<ApiException> taken = failureOf(
        service->registerAccount(FakeProductServer::fixtureEmail(), QStringLiteral("pw-someone-else-1")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->statusCode(), 422);
    // The refusal leaves the earlier sign-in stored.
    EXPECT_EQ(stored(), made);
}

// A sign-in reply with one field changed from the usual shape.
struct BadSignInReply {
    const char *name;
    const char *field;
    const char *value; // JSON text; null: the field is left out
};

Json signInReplyWith(const char *field, const char *value)
{
    Json reply = test::reply("sign-in");
    if (value)
        reply[field] = Json::parse(value);
    else
        reply.erase(field);
    return reply;
}

class AuthServiceBadReplyTest : public AuthServiceTest, public ::testing::WithParamInterface<BadSignInReply> {};

// A reply the client cannot take whole stores nothing: the user id names the
// account's library, so nothing but a positive JSON integer will do.
TEST_P(AuthServiceBadReplyTest, StoresNothing)
{
    server.script("/api/login.php", ScriptStep::json(signInReplyWith(GetParam().field, GetParam().value)));
    const std::optional<ApiException> failure =
        failureOf(service->login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), QStringLiteral("Unexpected server response."));
    EXPECT_FALSE(stored());
    EXPECT_TRUE(secure->values().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    SignInReplies, AuthServiceBadReplyTest,
    ::testing::Values(BadSignInReply{"NoEmail", "email", nullptr},
                      BadSignInReply{"NoToken", "token", nullptr},
                      BadSignInReply{"TokenNotText", "token", "1234"},
                      BadSignInReply{"FractionalUserId", "userId", "3.7"},
                      BadSignInReply{"HugeUserId", "userId", "1e300"},
                      BadSignInReply{"NegativeWholeUserId", "userId", "-7.0"},
                      BadSignInReply{"UserIdAsText", "userId", "\"7\""},
                      BadSignInReply{"ZeroUserId", "userId", "0"},
                      BadSignInReply{"NegativeUserId", "userId", "-1"}),
    [](const ::testing::TestParamInfo<BadSignInReply> &info) { return std::string(info.param.name); });

// A whole user id written with a fraction is the same number.
TEST_F(AuthServiceTest, AUserIdWrittenWithAZeroFractionIsThatWholeNumber)
{
    server.script("/api/login.php", ScriptStep::json(signInReplyWith("userId", "7.0")));
    const AuthSession session =
        runTask(service->login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword()));
    EXPECT_EQ(session.userId, 7);
    EXPECT_EQ(stored(), session);
}

TEST_F(AuthServiceTest, SignOutForgetsTheSessionEvenWhenTheServerCannotBeReached)
{
    runTask(service->login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword()));
    const QString token = stored()->token;

    server.script("/api/logout.php", ScriptStep::droppedBefore());
    runTask(service->logout());
    EXPECT_FALSE(stored());
    EXPECT_TRUE(FakeProductServer::bodyOf(server.requests("/api/logout.php").first()) == Json({{"token", toStd(token)}}));

    // Signed out already: nothing to tell the server.
    const int before = server.count("/api/logout.php");
    runTask(service->logout());
    EXPECT_EQ(server.count("/api/logout.php"), before);
}

TEST_F(AuthServiceTest, DeletionNeedsASignInAndTheRightPassword)
{
    std::optional<ApiException> failure = failureOf(service->deleteAccount(QStringLiteral("pw-anything-12")));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), QStringLiteral("Not signed in."));
    EXPECT_EQ(server.count("/api/delete.php"), 0);

    const AuthSession session =
        runTask(service->login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword()));
    failure = failureOf(service->deleteAccount(QStringLiteral("pw-wrong-guess-55")));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->statusCode(), 401);
    EXPECT_NE(failure->error(), QStringLiteral("unauthorized"));
    EXPECT_EQ(stored(), session);
    EXPECT_TRUE(server.userIdOf(FakeProductServer::fixtureEmail()));

    runTask(service->deleteAccount(FakeProductServer::fixturePassword()));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(server.userIdOf(FakeProductServer::fixtureEmail()));
}

// The server carried out the request and the reply was lost: the request is
// not sent again behind the caller's back, where a deleted account would be
// refused as unknown (ending the sign-in) and a made one as taken.
TEST_F(AuthServiceTest, ARequestWhoseReplyWasLostIsSentOnce)
{
    const AuthSession session =
        runTask(service->login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword()));
    server.script("/api/delete.php", ScriptStep::droppedAfter());
    std::optional<ApiException> failure = failureOf(service->deleteAccount(FakeProductServer::fixturePassword()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), QStringLiteral("network_error"));
    EXPECT_EQ(server.count("/api/delete.php"), 1);
    EXPECT_FALSE(server.userIdOf(FakeProductServer::fixtureEmail()));
    // Nothing local changes on a failure.
    EXPECT_EQ(stored(), session);

    server.script("/api/register.php", ScriptStep::droppedAfter());
    failure = failureOf(
        service->registerAccount(QStringLiteral("lost.reply@example.test"), QStringLiteral("pw-lost-Reply-71")));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), QStringLiteral("network_error"));
    EXPECT_EQ(server.count("/api/register.php"), 1);
    EXPECT_TRUE(server.userIdOf(QStringLiteral("lost.reply@example.test")));
}

TEST_F(AuthServiceTest, DeletionKeepsASignInThatCameMeanwhile)
{
    runTask(service->login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword()));
    server.addAccount(QStringLiteral("tok-other-owner"), 52);
    server.addLogin(QStringLiteral("other.owner@example.test"), QStringLiteral("pw-other-Owner-8"),
                    QStringLiteral("tok-other-owner"));
    // The delete request is answered only after another sign-in was stored.
    server.script("/api/delete.php", ScriptStep::late(300));
    auto deleting = service->deleteAccount(FakeProductServer::fixturePassword());
    const AuthSession other = runTask(
        service->login(QStringLiteral("other.owner@example.test"), QStringLiteral("pw-other-Owner-8")));
    runTask(std::move(deleting));
    EXPECT_EQ(stored(), other);
}

TEST_F(AuthServiceTest, TheStoredSessionOfALegacySignInIsForTheStoredServerAddress)
{
    const QString address = server.origin() + QStringLiteral("/books");
    runTask(settings->setBaseUrl(address));
    runTask(secure->write(QStringLiteral("token"), QStringLiteral("tok-legacy-5521")));
    runTask(secure->write(QStringLiteral("userId"), QStringLiteral("12")));
    runTask(secure->write(QStringLiteral("email"), QStringLiteral("legacy.reader@example.test")));

    // The client is still the one made before the stored address was read.
    const std::optional<AuthSession> session = runTask(service->currentSession());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->apiBase, address);
    EXPECT_EQ(session->userId, 12);
    EXPECT_EQ(runTask(service->currentSession()), session);
}

} // namespace
} // namespace veltrane
