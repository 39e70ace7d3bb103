/*
 * Accepts TLS connections on the loopback address, cuts the incoming bytes into HTTP requests and
 * answers each from a map of handlers keyed by path. Bytes gather in one buffer per socket;
 * takeRequests records each complete request, then either parks it under its held path or runs its
 * handler and passes the reply to send, which writes at once or after a delay. release feeds
 * parked requests into the same send. Everything runs in event-loop callbacks, so the shared maps
 * carry no locks.
 */
#include "support/https_server.h"

#include <QSslSocket>
#include <QTimer>

#include <algorithm>

#include <memory>
#include <stdexcept>

namespace veltrane::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// HTTP/1.1 connections persist by default, so a request without this header keeps its connection
// open.
bool wantsClose(const HttpRequest &request)
{
    return request.header("connection").toLower() == "close";
}

// Content-Length is counted from the body itself: on a keep-alive connection it tells the client
// where this reply ends.
QByteArray serialize(const HttpReply &reply, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    for (const auto &[name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += reply.body;
    return out;
}

// Parses one request from the start of `buffer` once it is complete, and
// takes it off the buffer.
bool parseRequest(QByteArray &buffer, HttpRequest &out)
{
    // Until the blank line and the whole body have arrived the buffer stays untouched, so the next
    // call parses the same head again from its start.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    // value() gives an empty array for a missing part, so a short request line yields an empty
    // method or path, not an out-of-range access.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    HttpRequest request;
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    // "/books?page=2" becomes path "/books" and query "page=2"; routes, holds and counts see the
    // path alone.
    const qsizetype question = target.indexOf('?');
    request.path = question < 0 ? target : target.left(question);
    request.query = question < 0 ? QByteArray() : target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // Lines without a name before the colon are skipped, and a repeated header keeps its last
        // value because insert replaces.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    const qsizetype bodyStart = headEnd + 4;
    if (buffer.size() - bodyStart < length)
        return false;
    request.body = buffer.mid(bodyStart, length);
    // Bytes beyond this body belong to the next request on the connection and stay for the
    // caller's next round.
    buffer.remove(0, bodyStart + length);
    out = std::move(request);
    return true;
}

} // namespace

LoopbackHttpsServer::LoopbackHttpsServer() : m_certificate(makeTestCertificate())
{
    start();
}

LoopbackHttpsServer::LoopbackHttpsServer(TestCertificate certificate) : m_certificate(std::move(certificate))
{
    start();
}

void LoopbackHttpsServer::start()
{
    m_server.setSslConfiguration(m_certificate.serverConfiguration());
    // A handshake that the server's own five seconds cut short fails the
    // client's request: under the sanitizers on a loaded machine, with this
    // thread busy drawing a window, a handshake can take longer than that.
    m_server.setHandshakeTimeout(120'000);
    // No port is given, so the system picks a free one and several servers can run side by side.
    if (!m_server.listen(QHostAddress::LocalHost))
        throw std::runtime_error("the loopback HTTPS server could not listen: "
                                 + m_server.errorString().toStdString());
    // QSslServer emits this once the TLS handshake is done, unlike newConnection, so a connection
    // whose handshake fails never reaches serve.
    QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this] {
        while (QTcpSocket *s = m_server.nextPendingConnection())
            serve(static_cast<QSslSocket *>(s));
    });
}

QUrl LoopbackHttpsServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path));
}

void LoopbackHttpsServer::route(const QByteArray &path, HttpReply reply)
{
    m_routes.insert(path, [reply](const HttpRequest &) { return reply; });
}

void LoopbackHttpsServer::route(const QByteArray &path, std::function<HttpReply(const HttpRequest &)> handler)
{
    m_routes.insert(path, std::move(handler));
}

void LoopbackHttpsServer::trust(QNetworkRequest &request) const
{
    request.setSslConfiguration(m_certificate.clientConfiguration());
}

QNetworkRequest LoopbackHttpsServer::request(const QString &path) const
{
    QNetworkRequest out(url(path));
    trust(out);
    return out;
}

HttpReply LoopbackHttpsServer::answer(const HttpRequest &request) const
{
    const auto route = m_routes.constFind(request.path);
    if (route == m_routes.cend())
        return HttpReply::text("no such path", 404);
    return (*route)(request);
}

int LoopbackHttpsServer::count(const QByteArray &path) const
{
    return int(std::count_if(m_requests.cbegin(), m_requests.cend(),
                             [&](const HttpRequest &r) { return r.path == path; }));
}

void LoopbackHttpsServer::hold(const QByteArray &path)
{
    // operator[] creates an empty list when the key is absent; takeRequests tests for the key, so
    // the path is held before anything waits on it.
    m_held[path];
}

int LoopbackHttpsServer::heldCount(const QByteArray &path) const
{
    return int(m_held.value(path).size());
}

void LoopbackHttpsServer::release(const QByteArray &path)
{
    // Taking the entry out first ends the hold. Each waiting request then runs its handler, with
    // the route as it stands at release; one whose socket is gone is skipped and its handler not
    // run.
    const QList<Held> waiting = m_held.take(path);
    for (const Held &held : waiting) {
        if (held.socket)
            send(held.socket, held.request, answer(held.request));
    }
}

void LoopbackHttpsServer::release(const QByteArray &path, HttpReply reply)
{
    // The given reply goes out in place of the route, whose handler is not run for these requests.
    const QList<Held> waiting = m_held.take(path);
    for (const Held &held : waiting) {
        if (held.socket)
            send(held.socket, held.request, reply);
    }
}

void LoopbackHttpsServer::send(QSslSocket *socket, const HttpRequest &request, const HttpReply &reply)
{
    // The captures are copies because a delayed write outlives this call. The guarded pointer
    // covers a client that left; such a request is not counted as answered.
    const auto write = [this, path = request.path, socket = QPointer<QSslSocket>(socket), close = wantsClose(request),
                        reply] {
        if (!socket)
            return;
        ++m_answered[path];
        if (reply.drop) {
            socket->abort();
            return;
        }
        socket->write(serialize(reply, close));
        socket->flush();
        // disconnectFromHost sends what is still queued before closing, where abort above discards
        // it.
        if (close)
            socket->disconnectFromHost();
    };
    // The socket is the timer's context, so a delayed write is cancelled when the socket is
    // deleted.
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, socket, write);
    else
        write();
}

void LoopbackHttpsServer::takeRequests(QSslSocket *socket, QByteArray &buffer)
{
    HttpRequest request;
    while (parseRequest(buffer, request)) {
        // Recorded before the hold check and the handler, so held requests show in count() and a
        // handler finds its own request in the list.
        m_requests.append(request);
        const auto held = m_held.find(request.path);
        if (held != m_held.end()) {
            held->append({socket, request});
            continue;
        }
        // The handler runs now even when its reply is delayed: delayMs postpones the write, not
        // the handler's effects.
        send(socket, request, answer(request));
    }
}

void LoopbackHttpsServer::serve(QSslSocket *socket)
{
    ++m_connections;
    // Owned by the readyRead handler below, so it lives as long as that connection; a request
    // split over several reads is put together here.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        takeRequests(socket, *buffer);
    });
}

ConnectionCounter::ConnectionCounter()
{
    if (!m_server.listen(QHostAddress::LocalHost))
        throw std::runtime_error("the connection counter could not listen");
    // Counted at TCP level, before a byte is read, so an attempt that would fail in a later
    // handshake still counts.
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            ++m_count;
            s->close();
            s->deleteLater();
        }
    });
}

} // namespace veltrane::test
