// The loopback server's own behaviour, which the service fakes build on.
#include "platform/https_policy.h"
#include "support/async.h"
#include "support/https_server.h"

#include <QNetworkReply>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::HttpReply;
using veltrane::test::LoopbackHttpsServer;
using veltrane::test::waitUntil;

namespace {

// Gives each test its own server and client. Members are destroyed in reverse order, so the client
// goes before the server it talks to, and the replies, being locals of the tests, go before both.
struct LoopbackServerTest : ::testing::Test {
    void SetUp() override
    {
        installNativeHttpsPolicy();
        client.reset(newHttpClient());
    }
    // The request comes from the server and so carries the trust in its certificate. The caller
    // owns the reply.
    std::unique_ptr<QNetworkReply> get(const char *path)
    {
        return std::unique_ptr<QNetworkReply>(client->get(server.request(QString::fromLatin1(path))));
    }
    // True means that the reply ended, with success or with an error; false means that the wait
    // ran out. Callers check the error themselves.
    static bool finish(const std::unique_ptr<QNetworkReply> &reply)
    {
        return waitUntil([&] { return reply->isFinished(); });
    }

    LoopbackHttpsServer server;
    std::unique_ptr<QNetworkAccessManager> client;
};

} // namespace

TEST_F(LoopbackServerTest, KeepsTheConnectionAliveBetweenRequests)
{
    server.route("/a", HttpReply::json("{}"));
    // Each request finishes before the next begins. Requests running in parallel could open more
    // connections and spoil the count of one.
    for (int i = 0; i < 3; ++i) {
        auto reply = get("/a");
        ASSERT_TRUE(finish(reply));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    }
    EXPECT_EQ(server.count("/a"), 3);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(LoopbackServerTest, ADroppedReplyClosesTheConnectionAfterItsHandlerRan)
{
    int calls = 0;
    server.route("/drop", [&](const test::HttpRequest &) {
        ++calls;
        return HttpReply::dropped();
    });
    auto reply = get("/drop");
    ASSERT_TRUE(finish(reply));
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
    // The handler's count is compared with the server's, and not with 1, which leaves room for a
    // client that sends the request again after the connection closes.
    EXPECT_EQ(calls, server.count("/drop"));
    EXPECT_GE(calls, 1);
}

TEST_F(LoopbackServerTest, HeldRequestsWaitForTheTestAndDelayedOnesComeLate)
{
    server.route("/held", HttpReply::json("{\"routed\":true}"));
    // Holding takes precedence over the route set just before. The two answers have different
    // bodies, so the test can tell which one arrived.
    server.hold("/held");
    auto first = get("/held");
    // Waits until the request has reached the server; a release before that would have nothing to
    // answer.
    ASSERT_TRUE(waitUntil([&] { return server.heldCount("/held") == 1; }));
    waitUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(first->isFinished());
    server.release("/held", HttpReply::json("{\"late\":true}", 409));
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 409);
    EXPECT_EQ(first->readAll(), QByteArray("{\"late\":true}"));

    // Released paths answer at once again, through their route.
    auto second = get("/held");
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(second->readAll(), QByteArray("{\"routed\":true}"));

    server.route("/slow", HttpReply::json("{}").after(150));
    auto slow = get("/slow");
    // Looks at 60 ms, well inside the 150 ms delay, so an answer sent at once would be caught
    // here.
    waitUntil([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_FALSE(slow->isFinished());
    ASSERT_TRUE(finish(slow));
    EXPECT_EQ(slow->error(), QNetworkReply::NoError);
}
