#pragma once

// A real HTTPS server on 127.0.0.1 for network tests: TLS with a certificate
// made when the server starts, trusted only by requests the test prepares
// with trust(); HTTP/1.1 with keep-alive; canned replies per path; every
// request recorded. It runs on the test's own event loop (no threads), so a
// test drives it with waitUntil / runTask. Fakes of the services grow on it:
// route() the paths the service answers.
//
// A reply can also come late (delayMs), never (dropped(): the connection is
// closed instead, after the handler ran, so "applied, reply lost" is one
// handler that changes state and returns dropped()), or only when the test
// says so (hold(path), then release(path)). Qt resends a request whose
// connection closed before any reply up to three times itself, unless its
// body cannot be read again (the product's POSTs).
//
// Also here: a plain TCP listener that counts connections, for checking
// that a client never connected.
#include "support/test_certificate.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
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
    int delayMs = 0;   // sent this long after the request arrived
    bool drop = false; // the connection is closed instead of answered

    static HttpReply dropped() { return {0, {}, {}, {}, 0, true}; }
    HttpReply after(int milliseconds) const
    {
        HttpReply out = *this;
        out.delayMs = milliseconds;
        return out;
    }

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
    // Requests for `path` so far (any method).
    int count(const QByteArray &path) const;
    // Requests for `path` answered so far: the reply written (after its
    // delay) or the connection dropped.
    int answered(const QByteArray &path) const { return m_answered.value(path); }
    // Connections accepted so far (a keep-alive client reuses one).
    int connections() const { return m_connections; }

    // Requests for `path` are recorded but not answered (their handler not
    // run) until release(path); heldCount tells how many wait.
    void hold(const QByteArray &path);
    int heldCount(const QByteArray &path) const;
    // Answers every held request for `path` through its route (or with
    // `reply`), and stops holding it.
    void release(const QByteArray &path);
    void release(const QByteArray &path, HttpReply reply);

private:
    struct Held {
        QPointer<QSslSocket> socket;
        HttpRequest request;
    };
    void start();
    void serve(QSslSocket *socket);
    void takeRequests(QSslSocket *socket, QByteArray &buffer);
    HttpReply answer(const HttpRequest &request) const;
    void send(QSslSocket *socket, const HttpRequest &request, const HttpReply &reply);

    TestCertificate m_certificate;
    QMap<QByteArray, std::function<HttpReply(const HttpRequest &)>> m_routes;
    QList<HttpRequest> m_requests;
    QMap<QByteArray, QList<Held>> m_held; // a key per held path, even with nothing waiting
    QMap<QByteArray, int> m_answered;
    int m_connections = 0;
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
