#pragma once

// A real HTTPS server on 127.0.0.1 for network tests: TLS with a certificate
// made when the server starts, trusted only by requests the test prepares
// with trust(); canned replies per path; every request recorded. It runs on
// the test's own event loop (no threads), so a test drives it with
// waitUntil / runTask. Fakes of the services grow on it: route() the paths
// the service answers.
//
// Also here: a plain TCP listener that counts connections, for checking
// that a client never connected.
#include "support/test_certificate.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QPair>
#include <QSslServer>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace veltrane::test {

struct HttpReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers; // sent after Content-Type and Content-Length

    static HttpReply json(const QByteArray &body, int status = 200) { return {status, body, "application/json", {}}; }
    static HttpReply text(const QByteArray &body, int status = 200) { return {status, body, "text/plain", {}}; }
    static HttpReply redirect(const QByteArray &location, int status = 302)
    {
        return {status, {}, "text/plain", {{"Location", location}}};
    }
};

struct HttpRequest {
    QByteArray method;
    QByteArray path;  // without the query
    QByteArray query; // after '?', empty without one
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

class LoopbackHttpsServer {
public:
    // Answers every path not routed with 404.
    LoopbackHttpsServer();
    explicit LoopbackHttpsServer(TestCertificate certificate);
    LoopbackHttpsServer(const LoopbackHttpsServer &) = delete;
    LoopbackHttpsServer &operator=(const LoopbackHttpsServer &) = delete;

    quint16 port() const { return m_server.serverPort(); }
    // https://127.0.0.1:<port><path>
    QUrl url(const QString &path = QStringLiteral("/")) const;
    const TestCertificate &certificate() const { return m_certificate; }

    // The same reply to every request for `path` (any method).
    void route(const QByteArray &path, HttpReply reply);
    // A reply made per request, for replies that depend on the request or change between calls.
    void route(const QByteArray &path, std::function<HttpReply(const HttpRequest &)> handler);

    // Makes the request trust this server's certificate and nothing else.
    void trust(QNetworkRequest &request) const;
    QNetworkRequest request(const QString &path) const;

    // Every complete request, in the order they arrived.
    const QList<HttpRequest> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

private:
    void start();
    void serve(QSslSocket *socket);
    HttpReply answer(const HttpRequest &request) const;

    TestCertificate m_certificate;
    QMap<QByteArray, std::function<HttpReply(const HttpRequest &)>> m_routes;
    QList<HttpRequest> m_requests;
    QSslServer m_server; // last: its connections go before the routes they use
};

// Counts the connections that reach it and closes them at once.
class ConnectionCounter {
public:
    ConnectionCounter();
    quint16 port() const { return m_server.serverPort(); }
    int count() const { return m_count; }

private:
    QTcpServer m_server;
    int m_count = 0;
};

} // namespace veltrane::test
