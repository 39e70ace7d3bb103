/*
 * Drives the HTTPS-only network client against loopback listeners and checks what it refuses, what
 * it lets through and whose certificates it accepts. A plain TCP counter stands where a forbidden
 * request would land, so a count of zero shows that nothing was sent, which an error code alone
 * could not. A TLS server with its own test certificate answers the permitted requests. Trust in
 * that certificate comes either with the single request or from a configuration set on the whole
 * client, and the two ways are tested apart. The policy is installed before a client is created.
 */
#include "platform/https_policy.h"
#include "support/async.h"
#include "support/https_server.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::ConnectionCounter;
using veltrane::test::HttpReply;
using veltrane::test::LoopbackHttpsServer;
using veltrane::test::waitUntil;

namespace {

class HttpsPolicyTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the install call is repeated within one process;
    // InstallsOncePerProcess covers that repetition. Each test gets a fresh client, and so no
    // connection or TLS configuration left over from another test.
    void SetUp() override
    {
        installNativeHttpsPolicy();
        client.reset(newHttpClient());
    }

    // Held by the Qt base type, as newHttpClient() hands it out. A test that needs the policy
    // class's own methods casts it down.
    std::unique_ptr<QNetworkAccessManager> client;
};

} // namespace

TEST_F(HttpsPolicyTest, RefusesEveryNonHttpsUrlBeforeConnecting)
{
    ConnectionCounter counter;
    const QString port = QString::number(counter.port());
    // The list covers more than plain http: a scheme in capitals, schemes that read local or
    // inline data without any network, and addresses with no scheme at all. The last entry has a
    // host and port but no scheme, so it must not be completed to http.
    const QString urls[] = {
        QStringLiteral("http://127.0.0.1:%1/").arg(port),
        QStringLiteral("HTTP://127.0.0.1:%1/api").arg(port),
        QStringLiteral("ftp://127.0.0.1:%1/file").arg(port),
        QStringLiteral("file:///etc/hostname"),
        QStringLiteral("data:text/plain,hello"),
        QStringLiteral("relative/path"),
        QStringLiteral("//127.0.0.1:%1/").arg(port),
    };
    for (const QString &url : urls) {
        SCOPED_TRACE(url.toStdString());
        // GET and POST enter the client through different calls, so each URL is tried with both.
        for (auto op : {QNetworkAccessManager::GetOperation, QNetworkAccessManager::PostOperation}) {
            QNetworkRequest request{QUrl(url)};
            std::unique_ptr<QNetworkReply> reply(op == QNetworkAccessManager::GetOperation
                                                     ? client->get(request)
                                                     : client->post(request, QByteArray("{}")));
            // Finished before the caller sees it, yet its signals still come.
            EXPECT_TRUE(reply->isFinished());
            EXPECT_NE(reply->error(), QNetworkReply::NoError);
            EXPECT_EQ(reply->errorString(), QStringLiteral("Only HTTPS connections are allowed."));
            bool finishedSignal = false;
            // The reply is already finished here, so waiting for isFinished() would prove nothing
            // about the signal. The handler is connected after the call returned and must still
            // run, which callers that connect to finished in the usual order depend on.
            QObject::connect(reply.get(), &QNetworkReply::finished, [&] { finishedSignal = true; });
            EXPECT_TRUE(waitUntil([&] { return finishedSignal; }));
            EXPECT_TRUE(reply->readAll().isEmpty());
        }
    }
    // The condition cannot become true, so this waits out the full 100 ms and its result is of no
    // interest. Without the wait, a connection still on its way could be missed by the count
    // below.
    waitUntil([] { return false; }, std::chrono::milliseconds(100)); // any connection would arrive now
    EXPECT_EQ(counter.count(), 0);
}

TEST_F(HttpsPolicyTest, HttpsToAServerTheClientTrustsWorks)
{
    LoopbackHttpsServer server;
    server.route("/ok", HttpReply::text("hello"));
    // server.request() brings the trust in this server's certificate along with the request,
    // whereas server.url() gives the bare address.
    std::unique_ptr<QNetworkReply> reply(client->get(server.request(QStringLiteral("/ok"))));
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll(), QByteArray("hello"));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, QByteArray("GET"));

    // A client that trusts another certificate is refused at the handshake
    // (a fresh client: connections are reused per host and port).
    const test::TestCertificate other = test::makeTestCertificate();
    std::unique_ptr<QNetworkAccessManager> otherClient(newHttpClient());
    // Built from the bare URL so that the other certificate's configuration is the one in force
    // for this request.
    QNetworkRequest trustsOther(server.url(QStringLiteral("/ok")));
    trustsOther.setSslConfiguration(other.clientConfiguration());
    std::unique_ptr<QNetworkReply> refused(otherClient->get(trustsOther));
    ASSERT_TRUE(waitUntil([&] { return refused->isFinished(); }));
    // The exact code matters: it tells a failed handshake from a refusal by the policy. The
    // request count staying at 1 then shows that no HTTP request got through to the server.
    EXPECT_EQ(refused->error(), QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(server.requests().size(), 1);
}

// The first hop is valid HTTPS, so the refusal has to happen when the redirect arrives, not when
// the request is made. The counter again shows that the plain target was not contacted.
TEST_F(HttpsPolicyTest, ARedirectFromHttpsToHttpFailsWithThePolicyText)
{
    LoopbackHttpsServer server;
    ConnectionCounter plain;
    server.route("/redirect", HttpReply::redirect("http://127.0.0.1:" + QByteArray::number(plain.port()) + "/"));

    // Also when the caller asked to verify redirects itself.
    for (const QVariant &policy : {QVariant(), QVariant(int(QNetworkRequest::UserVerifiedRedirectPolicy)),
                                  QVariant(int(QNetworkRequest::NoLessSafeRedirectPolicy))}) {
        SCOPED_TRACE(policy.toString().toStdString());
        QNetworkRequest request = server.request(QStringLiteral("/redirect"));
        // The invalid QVariant stands for a caller who sets no policy; the attribute is then left
        // alone and the client's default applies.
        if (policy.isValid())
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, policy);
        std::unique_ptr<QNetworkReply> reply(client->get(request));
        bool allowedByCaller = false;
        // Under UserVerifiedRedirectPolicy Qt emits redirected and waits for redirectAllowed. This
        // handler would agree at once, so the flag staying false shows that the caller was not
        // even asked.
        QObject::connect(reply.get(), &QNetworkReply::redirected, [&] {
            allowedByCaller = true;
            emit reply->redirectAllowed();
        });
        QString errorSeen;
        // Takes the text at the moment of the signal. A handler that reads errorString() there
        // must find the policy's message, not just one who looks after the reply has finished.
        QObject::connect(reply.get(), &QNetworkReply::errorOccurred, [&] { errorSeen = reply->errorString(); });
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        EXPECT_NE(reply->error(), QNetworkReply::NoError);
        EXPECT_EQ(reply->errorString(), QStringLiteral("Only HTTPS connections are allowed."));
        EXPECT_EQ(errorSeen, QStringLiteral("Only HTTPS connections are allowed."));
        EXPECT_FALSE(allowedByCaller);
    }
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(plain.count(), 0);
}

TEST_F(HttpsPolicyTest, AClientGivenTheTestTrustTrustsOnlyThatServer)
{
    LoopbackHttpsServer server;
    LoopbackHttpsServer stranger;
    server.route("/ok", HttpReply::text("hello"));
    stranger.route("/ok", HttpReply::text("hello"));
    // The static_cast relies on newHttpClient() creating this class, which InstallsOncePerProcess
    // confirms with a qobject_cast. The configuration is set before the first request so that both
    // requests below start under it.
    auto *trusting = static_cast<HttpsOnlyNetworkAccessManager *>(client.get());
    trusting->setTlsConfiguration(server.certificate().clientConfiguration());

    // Plain requests, as the services make them: no per-request trust.
    std::unique_ptr<QNetworkReply> ok(client->get(QNetworkRequest(server.url(QStringLiteral("/ok")))));
    // Same client and same path as the request above; the server's certificate makes the
    // difference between success and refusal.
    std::unique_ptr<QNetworkReply> refused(client->get(QNetworkRequest(stranger.url(QStringLiteral("/ok")))));
    ASSERT_TRUE(waitUntil([&] { return ok->isFinished() && refused->isFinished(); }));
    EXPECT_EQ(ok->error(), QNetworkReply::NoError) << ok->errorString().toStdString();
    EXPECT_EQ(refused->error(), QNetworkReply::SslHandshakeFailedError);
}

TEST(HttpsPolicyInstall, InstallsOncePerProcess)
{
    installNativeHttpsPolicy();
    installNativeHttpsPolicy();
    EXPECT_TRUE(nativeHttpsPolicyInstalled());
    std::unique_ptr<QNetworkAccessManager> client(newHttpClient());
    // qobject_cast gives null for a plain QNetworkAccessManager, so this fails if the factory
    // returns a client without the policy.
    EXPECT_NE(qobject_cast<HttpsOnlyNetworkAccessManager *>(client.get()), nullptr);
    // This default follows redirects but not from https to http.
    EXPECT_EQ(client->redirectPolicy(), QNetworkRequest::NoLessSafeRedirectPolicy);
}
