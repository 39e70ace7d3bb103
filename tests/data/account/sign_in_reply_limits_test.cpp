// Sign-in and registration replies past what any real one holds: nested far
// too deep, or with a token or address of more than 4 KiB. Each is refused
// as a malformed reply and stores nothing.
#include "data/account/auth_service.h"

#include "data/api/api_client.h"
#include "data/api/api_exception.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/deep_json.h"
#include "support/fake_account_server.h"
#include "support/replies.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::FakeProductServer;
using test::HttpReply;
using test::Nesting;
using test::ScriptStep;

// The store members form a chain: AuthService writes through settings, which writes into the
// in-memory secure store. A test can therefore check what a sign-in left behind both as a session
// and as raw stored values.
class SignInReplyLimitsTest : public ::testing::Test {
protected:
    // The outcome of one sign-in (or registration) answered with `reply`.
    std::optional<ApiException> signInAnswered(const QByteArray &path, const std::string &reply)
    {
        server.script(path, ScriptStep::answer(HttpReply::json(QByteArray::fromStdString(reply))));
        // The hook is empty, so nothing on the client's side can touch the stored session; what
        // the tests find there comes from AuthService alone.
        auto api = std::make_shared<ApiClient>(server.origin(), server.newClient(), ApiClient::UnauthorizedHook{});
        const AuthService service(api, settings);
        const QString email = FakeProductServer::fixtureEmail();
        const QString password = FakeProductServer::fixturePassword();
        try {
            if (path == "/api/register.php")
                test::runTask(service.registerAccount(email, password));
            else
                test::runTask(service.login(email, password));
        } catch (const ApiException &e) {
            // Only ApiException counts as a refusal. An exception of another type leaves this
            // method and fails the test.
            return e;
        }
        // An empty result means that the task finished without an ApiException.
        return std::nullopt;
    }
    std::optional<AuthSession> stored() { return test::runTask(settings->session()); }

    FakeAccountServer server;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    // Must stay declared after secure, because members are initialised in declaration order and
    // this one takes a copy of that pointer.
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(secure);
};

TEST_F(SignInReplyLimitsTest, AReplyNestedTooDeepIsMalformedAndStoresNothing)
{
    const std::string usual = test::reply("sign-in").dump();
    for (const char *path : {"/api/login.php", "/api/register.php"}) {
        for (const Nesting kind : {Nesting::objects, Nesting::arrays}) {
            SCOPED_TRACE(std::string(path) + ", " + test::nestingName(kind));
            const std::optional<ApiException> failure =
                signInAnswered(path, test::withMember(usual, "profile", test::nestedJson(100000, kind)));
            // Stops the test here when the sign-in succeeded, since the next lines dereference the
            // failure.
            ASSERT_TRUE(failure);
            // The status in the text shows where the reply was refused: it is the message
            // ApiClient gives for a body it cannot read as a JSON object, so no field was looked
            // at.
            EXPECT_EQ(failure->message(), QStringLiteral("Unexpected server response (200)."));
            EXPECT_EQ(failure->statusCode(), 200);
            EXPECT_FALSE(stored());
            // Looks below the session as well, so that a single value written before the refusal
            // would be noticed.
            EXPECT_TRUE(secure->values().isEmpty());
        }
    }
}

TEST_F(SignInReplyLimitsTest, ATokenOrAddressOfMoreThanFourKibibytesIsMalformed)
{
    const std::string domain = "@example.test";
    const std::string twoByteLetter = "\xC3\xA9"; // é
    std::string wideToken;
    // 2048 letters of two bytes each make 4096 bytes, exactly the longest accepted token.
    for (int i = 0; i < 2048; ++i)
        wideToken += twoByteLetter;
    const struct {
        const char *name;
        const char *field;
        // Null marks the one case whose value cannot be held as a Json value and has to be put
        // into the reply as text.
        Json value;
        bool accepted;
        // The usual refusal has no status: the reply was a readable JSON object, and one of its
        // fields was turned down afterwards. Only the case refused while parsing overrides it.
        const char *refusal = "Unexpected server response.";
    } cases[] = {
        {"token of 4096 bytes", "token", std::string(4096, 't'), true},
        {"token of 4097 bytes", "token", std::string(4097, 't'), false},
        // Bytes count, not characters: 2048 two-byte letters fill the limit.
        {"token of 2048 two-byte letters", "token", wideToken, true},
        {"token of 2048 two-byte letters and one more byte", "token", wideToken + "t", false},
        {"address of 4096 bytes", "email", std::string(4096 - domain.size(), 'a') + domain, true},
        {"address of 4097 bytes", "email", std::string(4097 - domain.size(), 'a') + domain, false},
        // A user id is bounded by its range, not its text: a number of 4097
        // digits is past what a number can be, so the reply is no JSON.
        {"user id of 4097 digits", "userId", nullptr, false, "Unexpected server response (200)."},
        {"user id past 2^63", "userId", Json::parse("9223372036854775808"), false},
        {"largest user id", "userId", Json::parse("9223372036854775807"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case leaves its session behind. Without this, the 4097-byte token that
        // follows the accepted 4096-byte one would find that session and fail the check that
        // nothing is stored.
        test::runTask(settings->clearSession());
        Json usual = test::reply("sign-in");
        std::string reply;
        if (c.value.is_null()) {
            // The ordinary member goes first, so that the reply holds the field once, with the
            // long number: a 1 and 4096 zeros, 4097 digits.
            usual.erase(c.field);
            reply = test::withMember(usual.dump(), c.field, "1" + std::string(4096, '0'));
        } else {
            usual[c.field] = c.value;
            reply = usual.dump();
        }
        const std::optional<ApiException> failure = signInAnswered("/api/login.php", reply);
        if (c.accepted) {
            EXPECT_FALSE(failure) << failure->message().toStdString();
            ASSERT_TRUE(stored());
            // Compared with the reply as sent, so a long value that was cut short on its way into
            // the store would fail.
            EXPECT_EQ(stored()->token, toQ(usual["token"].get<std::string>()));
            EXPECT_EQ(stored()->email, toQ(usual["email"].get<std::string>()));
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message(), QString::fromUtf8(c.refusal));
            EXPECT_FALSE(stored());
        }
    }
}

} // namespace
} // namespace veltrane
