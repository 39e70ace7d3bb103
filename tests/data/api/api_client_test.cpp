/*
 * Posts through ApiClient to a local fake HTTPS server and checks how each ending reaches the
 * caller: a JSON object is returned, anything else becomes an ApiException. postOutcome flattens
 * both endings into one PostOutcome, so that a table of cases can compare them field by field.
 * clientOf builds clients that accept the fake server's certificate, while those built on
 * newHttpClient() do not. Routes and scripts have to be in place before a post, and the server's
 * request counts are read after it, to tell a request that was refused early from one that was
 * sent.
 */
#include "data/api/api_client.h"

#include "data/api/api_exception.h"
#include "platform/https_policy.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "support/replies.h"
#include "util/json.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::FakeProductServer;
using test::HttpReply;
using test::ScriptStep;
using test::runTask;

// What a post gave: the reply object (dumped) or the failure's fields.
struct PostOutcome {
    bool succeeded = false;
    std::string reply;
    QString message;
    // Empty when no reply arrived; the code is then "network_error".
    std::optional<int> status;
    std::optional<QString> code;
    // Set only when the failing reply was a JSON object. A list, HTML or cut-off JSON leaves it
    // empty.
    std::optional<std::string> body;
};

PostOutcome postOutcome(const ApiClient &client, const QString &path, Json body)
{
    PostOutcome out;
    try {
        // Dumped to text because the comparison is then strict about key order and about 5.0
        // against 5, which comparing values could let pass.
        out.reply = runTask(client.post(path, std::move(body))).dump();
        out.succeeded = true;
    } catch (const ApiException &e) {
        out.message = e.message();
        out.status = e.statusCode();
        out.code = e.error();
        if (e.body())
            out.body = e.body()->dump();
    }
    return out;
}

const QString kUnreachable = QStringLiteral("Could not reach the server. Check your connection.");

// The server must be running already, since its origin is read here. Without a hook, a 401 is only
// reported to the caller.
std::unique_ptr<ApiClient> clientOf(const FakeProductServer &server, ApiClient::UnauthorizedHook hook = {},
                                    std::chrono::milliseconds limit = ApiClient::kDefaultRequestLimit)
{
    return std::make_unique<ApiClient>(server.origin(), server.newClient(), std::move(hook), limit);
}

struct ScriptedReplyCase {
    const char *name;
    QList<ScriptStep> steps;
    // Expected: the reply (dumped) on success, else the failure.
    bool succeeds;
    std::string reply;
    QString message;
    std::optional<int> status;
    std::optional<QString> code;
    std::optional<std::string> body;
    int requests = 1; // as the server saw them
};

TEST(ApiClientPost, ScriptedRepliesBecomeReplyObjectsOrUniformFailures)
{
    FakeProductServer server;
    // A real answer waits at the redirect's target, so a client that followed the redirect would
    // succeed there and be counted.
    server.route("/api/elsewhere.php", HttpReply::json(R"({"moved": true})"));
    const QByteArray elsewhere = server.origin().toUtf8() + "/api/elsewhere.php";
    const auto json = [](const char *text, int status) { return ScriptStep::json(Json::parse(text), status); };
    // For bodies that cannot be written as a Json value, such as HTML, nothing at all or JSON cut
    // off in the middle, and for a content type of the case's own choice.
    const auto text = [](const QByteArray &body, int status, const QByteArray &type) {
        return ScriptStep::answer({status, body, type, {}});
    };

    // The message of a failed reply is picked in steps. An object gives its "message", else its
    // "error" if that is text, else "Request failed" with the status; a body that is no object
    // gives "Unexpected server response" with the status. So the 409 case shows "That name is
    // taken." but keeps "taken" as its code. A null "error" at 200 is no failure.
    const std::vector<ScriptedReplyCase> cases = {
        // Key order and number kinds come back as the server wrote them.
        {"null-error", {json(R"({"error": null, "b": 1, "a": 5.0})", 200)}, true,
         R"({"error":null,"b":1,"a":5.0})", {}, {}, {}, {}},
        {"error-at-200", {json(R"({"error": "x"})", 200)}, false, {}, "x", 200, "x", R"({"error":"x"})"},
        {"non-text-error", {json(R"({"error": 5})", 200)}, false, {}, "Request failed (200).", 200, std::nullopt,
         R"({"error":5})"},
        {"html-at-500", {text("<html><body>Oops</body></html>", 500, "text/html")}, false, {},
         "Unexpected server response (500).", 500, std::nullopt, std::nullopt},
        {"empty-object-at-404", {json("{}", 404)}, false, {}, "Request failed (404).", 404, std::nullopt, "{}"},
        {"message-wins", {json(R"({"error": "taken", "message": "That name is taken."})", 409)}, false, {},
         "That name is taken.", 409, "taken", R"({"error":"taken","message":"That name is taken."})"},
        {"error-at-500", {json(R"({"error": "maintenance"})", 503)}, false, {}, "maintenance", 503, "maintenance",
         R"({"error":"maintenance"})"},
        {"list-at-200", {json("[1, 2]", 200)}, false, {}, "Unexpected server response (200).", 200, std::nullopt,
         std::nullopt},
        {"empty-at-204", {text({}, 204, "application/json")}, false, {}, "Unexpected server response (204).", 204,
         std::nullopt, std::nullopt},
        {"truncated-json", {text(R"({"error": nu)", 200, "application/json")}, false, {},
         "Unexpected server response (200).", 200, std::nullopt, std::nullopt},
        // A 3xx is a reply: nothing is sent to where it points.
        {"redirect", {ScriptStep::answer(HttpReply::redirect(elsewhere, 302))}, false, {},
         "Unexpected server response (302).", 302, std::nullopt, std::nullopt},
        // Past the limit (2 s here): the reply comes too late.
        {"late", {ScriptStep::json(Json::object(), 200).after(8000)}, false, {}, kUnreachable, std::nullopt,
         "network_error", std::nullopt},
        // A closed connection reaches the caller at once: the request is
        // never sent again behind its back, even though the next one would
        // have been answered. After the route ran, a second sending would
        // repeat what the server has done.
        {"drop-before",
         {ScriptStep::droppedBefore(), json(R"({"ok": true})", 200)},
         false, {}, kUnreachable, std::nullopt, "network_error", std::nullopt, 1},
        {"drop-after",
         {ScriptStep::droppedAfter(), json(R"({"ok": true})", 200)},
         false, {}, kUnreachable, std::nullopt, "network_error", std::nullopt, 1},
    };

    // Two seconds lets the prompt replies through and keeps the late case, answered after eight,
    // short.
    const auto client = clientOf(server, {}, std::chrono::milliseconds(2000));
    for (const ScriptedReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a path of its own. Its count starts at zero, and the second step that the
        // dropped cases leave unused cannot answer a later case.
        const QByteArray path = QByteArray("/api/") + c.name + ".php";
        server.script(path, c.steps);
        const PostOutcome out = postOutcome(*client, QString::fromUtf8(path), Json{{"token", "t"}});
        EXPECT_EQ(out.succeeded, c.succeeds) << out.message.toStdString();
        EXPECT_EQ(out.reply, c.reply);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.body, c.body);
        // For the dropped cases this is the real check: a silent second sending would make the
        // count two.
        EXPECT_EQ(server.count(path), c.requests);
    }
    EXPECT_EQ(server.count("/api/elsewhere.php"), 0);
}

TEST(ApiClientPost, SendsOneJsonBodyWithOnlyItsContentType)
{
    FakeProductServer server;
    server.route("/api/sync.php", HttpReply::json("{}"));
    const auto client = clientOf(server);
    Json body = Json::object();
    body["token"] = "tok-order";
    body["zeta"] = 1;
    body["alpha"] = Json::array({2.5, "é"});
    // Passed as a copy, because the original is compared with what the server received.
    runTask(client->post(QStringLiteral("/api/sync.php"), body));

    ASSERT_EQ(server.requests().size(), 1);
    const test::HttpRequest request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/sync.php");
    EXPECT_TRUE(request.query.isEmpty());
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The keys are deliberately not in alphabetical order, so a client that sorted them would fail
    // here.
    EXPECT_EQ(FakeProductServer::keysOf(request), (QStringList{"token", "zeta", "alpha"}));
    EXPECT_EQ(FakeProductServer::bodyOf(request), body);
    // The token travels in the body only; the headers are Qt's own and ours.
    const QList<QByteArray> allowed = {"host",   "content-type", "content-length", "connection",
                                       "accept-encoding", "accept-language", "user-agent"};
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        // A list of allowed names rather than forbidden ones: any header added to the requests
        // fails the test until it is listed here.
        EXPECT_TRUE(allowed.contains(it.key())) << it.key().toStdString();
        EXPECT_FALSE(it.value().contains("tok-order")) << it.key().toStdString();
    }
}

TEST(ApiClientPost, RequestsThatNeverReachTheServerFailAsUnreachable)
{
    FakeProductServer server;
    server.route("/api/sync.php", HttpReply::json("{}"));

    // Not HTTPS: refused before any connection.
    test::ConnectionCounter counter;
    // The counter's port is a real listener, so a count of zero shows that the client never tried
    // to connect, not that there was nothing to connect to.
    ApiClient plain(QStringLiteral("http://127.0.0.1:%1").arg(counter.port()), newHttpClient(), {});
    PostOutcome out = postOutcome(plain, QStringLiteral("/api/sync.php"), Json::object());
    EXPECT_EQ(out.message, kUnreachable);
    EXPECT_EQ(out.code, QStringLiteral("network_error"));
    EXPECT_EQ(out.status, std::nullopt);
    EXPECT_EQ(counter.count(), 0);

    // A certificate the client does not trust.
    ApiClient untrusted(server.origin(), newHttpClient(), {});
    out = postOutcome(untrusted, QStringLiteral("/api/sync.php"), Json::object());
    EXPECT_EQ(out.code, QStringLiteral("network_error"));
    EXPECT_EQ(out.status, std::nullopt);
    // The handshake fails before any HTTP is sent, so the server sees no request.
    EXPECT_EQ(server.count("/api/sync.php"), 0);

    // A body that cannot be encoded as JSON (text that is not UTF-8).
    const auto client = clientOf(server);
    // The bytes FF and FE never occur in UTF-8. The encoding error has to come out as an
    // ApiException, since postOutcome catches nothing else.
    out = postOutcome(*client, QStringLiteral("/api/sync.php"), Json{{"title", std::string("\xff\xfe")}});
    EXPECT_EQ(out.code, QStringLiteral("network_error"));
    EXPECT_EQ(server.count("/api/sync.php"), 0);
}

TEST(ApiClientPost, AClientDestroyedWhileARequestWaitsFailsThatRequest)
{
    FakeProductServer server;
    server.route("/api/sync.php", HttpReply::json("{}"));
    // Keeps the request unanswered at the server, so that the client can be destroyed at a known
    // moment.
    server.https().hold("/api/sync.php");
    auto client = clientOf(server);

    std::optional<QString> code;
    bool done = false;
    // Everything is passed as a parameter and nothing is captured: parameters are copied into the
    // coroutine, while captures would die with this temporary lambda at the end of the statement,
    // long before the coroutine resumes.
    auto task = [](ApiClient *c, std::optional<QString> *code, bool *done) -> QCoro::Task<> {
        try {
            co_await c->post(QStringLiteral("/api/sync.php"), Json::object());
        } catch (const ApiException &e) {
            *code = e.error();
        }
        *done = true;
    }(client.get(), &code, &done);
    // Without this wait the client could be gone before its request had reached the server, and
    // the test would cover a different case.
    ASSERT_TRUE(test::waitUntil([&] { return server.https().heldCount("/api/sync.php") == 1; }));
    client.reset();
    // The waiting coroutine must be resumed with a failure; if it were merely abandoned, done
    // would stay false.
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(code, QStringLiteral("network_error"));
    // The answer is let go for a client that no longer exists, and the events it causes run while
    // the test can still notice trouble.
    server.https().release("/api/sync.php");
    test::settleEvents();
}

TEST(ApiClientPost, OnlyA401UnauthorizedCallsTheHookWithTheBodysToken)
{
    FakeProductServer server;
    // Declared before the client, so that the list the hook refers to outlives it.
    QList<std::optional<QString>> calls;
    ApiClient::UnauthorizedHook hook = [&calls](std::optional<QString> token) -> QCoro::Task<> {
        calls.append(token);
        co_return;
    };
    const auto client = clientOf(server, hook);
    server.route("/api/refused.php", HttpReply::json(test::replyBody("error-unauthorized"), 401));
    server.route("/api/other-401.php", HttpReply::json(R"({"error": "expired"})", 401));
    server.route("/api/forbidden.php", HttpReply::json(test::replyBody("error-unauthorized"), 403));

    PostOutcome out = postOutcome(*client, QStringLiteral("/api/refused.php"), Json{{"token", "tok-a"}, {"n", 1}});
    EXPECT_EQ(out.message, QStringLiteral("unauthorized"));
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.code, QStringLiteral("unauthorized"));
    // Stops before an index into an empty list if the hook was not called.
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0], QStringLiteral("tok-a"));

    // No token (or one that is not text): the hook hears of none.
    postOutcome(*client, QStringLiteral("/api/refused.php"), Json{{"n", 1}});
    // A number is not turned into the text "7"; it counts as no token.
    postOutcome(*client, QStringLiteral("/api/refused.php"), Json{{"token", 7}});
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[1], std::nullopt);
    EXPECT_EQ(calls[2], std::nullopt);

    // Another error at 401, or "unauthorized" at another status: no call.
    out = postOutcome(*client, QStringLiteral("/api/other-401.php"), Json{{"token", "tok-a"}});
    EXPECT_EQ(out.status, 401);
    out = postOutcome(*client, QStringLiteral("/api/forbidden.php"), Json{{"token", "tok-a"}});
    EXPECT_EQ(out.status, 403);
    // Still the three calls from before: the hook needs both the status 401 and the code
    // "unauthorized".
    EXPECT_EQ(calls.size(), 3);
}

TEST(ApiClientPost, AFailingHookStillRaisesTheRefusal)
{
    FakeProductServer server;
    ApiClient::UnauthorizedHook hook = [](std::optional<QString>) -> QCoro::Task<> {
        throw std::runtime_error("settings unavailable");
        // Never reached, but it makes the lambda a coroutine. The exception is therefore kept in
        // the task and thrown where the client awaits it, as in a real hook that fails.
        co_return;
    };
    const auto client = clientOf(server, hook);
    server.route("/api/refused.php", HttpReply::json(test::replyBody("error-unauthorized"), 401));
    const PostOutcome out = postOutcome(*client, QStringLiteral("/api/refused.php"), Json{{"token", "tok-a"}});
    // The caller gets the server's refusal and not the hook's error, which postOutcome would not
    // catch.
    EXPECT_EQ(out.code, QStringLiteral("unauthorized"));
    EXPECT_EQ(out.status, 401);
}

} // namespace
} // namespace veltrane
