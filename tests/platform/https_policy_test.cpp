#include "app/qml_engine_setup.h"
#include "platform/https_policy.h"
#include "support/async.h"
#include "support/test_certificate.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::waitUntil;

namespace {

// Counts the connections that reach it; the policy must keep that at zero.
class ConnectionCounter {
public:
    ConnectionCounter()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++m_count;
                s->close();
                s->deleteLater();
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int count() const { return m_count; }

private:
    QTcpServer m_server;
    int m_count = 0;
};

// A tiny HTTPS server on 127.0.0.1: "/ok" answers 200 "hello", "/redirect"
// answers 302 to the given plain-HTTP location.
class TestHttpsServer {
public:
    explicit TestHttpsServer(const test::TestCertificate &cert)
    {
        m_server.setSslConfiguration(cert.serverConfiguration());
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                serve(s);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    void setRedirectTarget(const QByteArray &location) { m_location = location; }

private:
    void serve(QTcpSocket *socket)
    {
        auto *buffer = new QByteArray;
        QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            const QByteArray path = buffer->split(' ').value(1);
            QByteArray response;
            if (path == "/redirect")
                response = "HTTP/1.1 302 Found\r\nLocation: " + m_location
                           + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            else
                response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                           "Connection: close\r\n\r\nhello";
            socket->write(response);
            socket->flush();
            socket->disconnectFromHost();
        });
    }

    QSslServer m_server;
    QByteArray m_location;
};

QNetworkRequest trustingRequest(const QUrl &url, const test::TestCertificate &cert)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(cert.clientConfiguration());
    return request;
}

class HttpsPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installNativeHttpsPolicy();
        client.reset(newHttpClient());
    }

    std::unique_ptr<QNetworkAccessManager> client;
};

} // namespace

TEST_F(HttpsPolicyTest, RefusesEveryNonHttpsUrlBeforeConnecting)
{
    ConnectionCounter counter;
    const QString port = QString::number(counter.port());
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
            QObject::connect(reply.get(), &QNetworkReply::finished, [&] { finishedSignal = true; });
            EXPECT_TRUE(waitUntil([&] { return finishedSignal; }));
            EXPECT_TRUE(reply->readAll().isEmpty());
        }
    }
    waitUntil([] { return false; }, std::chrono::milliseconds(100)); // any connection would arrive now
    EXPECT_EQ(counter.count(), 0);
}

TEST_F(HttpsPolicyTest, HttpsToAServerTheClientTrustsWorks)
{
    const test::TestCertificate cert = test::makeTestCertificate();
    TestHttpsServer server(cert);
    std::unique_ptr<QNetworkReply> reply(client->get(trustingRequest(
        QUrl(QStringLiteral("https://127.0.0.1:%1/ok").arg(server.port())), cert)));
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll(), QByteArray("hello"));

    // A client that trusts another certificate is refused at the handshake
    // (a fresh client: connections are reused per host and port).
    const test::TestCertificate other = test::makeTestCertificate();
    std::unique_ptr<QNetworkAccessManager> otherClient(newHttpClient());
    std::unique_ptr<QNetworkReply> refused(otherClient->get(trustingRequest(
        QUrl(QStringLiteral("https://127.0.0.1:%1/ok").arg(server.port())), other)));
    ASSERT_TRUE(waitUntil([&] { return refused->isFinished(); }));
    EXPECT_EQ(refused->error(), QNetworkReply::SslHandshakeFailedError);
}

TEST_F(HttpsPolicyTest, ARedirectFromHttpsToHttpFailsWithThePolicyText)
{
    const test::TestCertificate cert = test::makeTestCertificate();
    TestHttpsServer server(cert);
    ConnectionCounter plain;
    server.setRedirectTarget("http://127.0.0.1:" + QByteArray::number(plain.port()) + "/");

    // Also when the caller asked to verify redirects itself.
    for (const QVariant &policy : {QVariant(), QVariant(int(QNetworkRequest::UserVerifiedRedirectPolicy)),
                                  QVariant(int(QNetworkRequest::NoLessSafeRedirectPolicy))}) {
        SCOPED_TRACE(policy.toString().toStdString());
        QNetworkRequest request =
            trustingRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/redirect").arg(server.port())), cert);
        if (policy.isValid())
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, policy);
        std::unique_ptr<QNetworkReply> reply(client->get(request));
        bool allowedByCaller = false;
        QObject::connect(reply.get(), &QNetworkReply::redirected, [&] {
            allowedByCaller = true;
            emit reply->redirectAllowed();
        });
        QString errorSeen;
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

TEST(HttpsPolicyInstall, InstallsOncePerProcess)
{
    installNativeHttpsPolicy();
    installNativeHttpsPolicy();
    EXPECT_TRUE(nativeHttpsPolicyInstalled());
    std::unique_ptr<QNetworkAccessManager> client(newHttpClient());
    EXPECT_NE(qobject_cast<HttpsOnlyNetworkAccessManager *>(client.get()), nullptr);
    EXPECT_EQ(client->redirectPolicy(), QNetworkRequest::NoLessSafeRedirectPolicy);
}

TEST(HttpsPolicyQml, QmlImagesObeyThePolicy)
{
    ConnectionCounter counter;
    QQmlEngine engine;
    prepareQmlEngine(engine);
    EXPECT_NE(qobject_cast<HttpsOnlyNetworkAccessManager *>(engine.networkAccessManager()), nullptr);

    QQmlComponent component(&engine);
    component.setData("import QtQuick\nImage { asynchronous: false }", QUrl(QStringLiteral("qrc:/policy-test.qml")));
    std::unique_ptr<QObject> image(component.create());
    ASSERT_TRUE(image) << component.errorString().toStdString();
    image->setProperty("source", QUrl(QStringLiteral("http://127.0.0.1:%1/cover.png").arg(counter.port())));
    // Image.Error is 3.
    ASSERT_TRUE(waitUntil([&] { return image->property("status").toInt() == 3; }));
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(counter.count(), 0);
}
