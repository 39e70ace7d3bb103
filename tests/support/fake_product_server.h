#pragma once

// The product's own server, faked on the loopback HTTPS server: the API
// paths under "/api/" and "/config.json" on one TLS origin, trusted only by
// the clients made here.
//
// Each path has a route (what the server does and answers); a test scripts
// what the next requests meet instead, one step per request, in order:
// a canned reply without applying the request (the route not run), the
// route's work and then a late, replaced or lost reply, or a connection
// closed before anything was applied. The route table grows with the
// services that use the fake; a route that a Part leaves open follows the
// client's expectations and says so where it guesses.
//
// The product's client sends each POST once (Qt never re-sends it when the
// connection closes before the reply), so one dropped step reaches the
// client and the log holds the body once.
//
// The fixture account's token, e-mail address and password are registered
// as test secrets (secrets_guard.h): no output of a test may carry them.
#include "support/https_server.h"
#include "util/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace veltrane::test {

// One scripted request: what the server does with the next request of a path.
struct ScriptStep {
    // Run the path's route (apply the request) before answering.
    bool apply = false;
    // The reply sent; none: the route's own reply.
    std::optional<HttpReply> reply;
    // Sent this long after the request arrived.
    int delayMs = 0;
    // The connection is closed instead of answered.
    bool drop = false;

    // This reply, the request not applied.
    static ScriptStep answer(HttpReply reply) { return {false, std::move(reply), 0, false}; }
    // A JSON document at `status`, the request not applied.
    static ScriptStep json(const Json &document, int status = 200);
    // The route's work and reply, `ms` late ("applied, reply late").
    static ScriptStep late(int ms) { return {true, std::nullopt, ms, false}; }
    // A reply that never comes, though the route ran.
    static ScriptStep hang() { return late(24 * 3600 * 1000); }
    // This step, answered `ms` late.
    ScriptStep after(int ms) const
    {
        ScriptStep out = *this;
        out.delayMs = ms;
        return out;
    }
    // Closed before anything was applied.
    static ScriptStep droppedBefore() { return {false, std::nullopt, 0, true}; }
    // The route ran, then the connection closed ("applied, reply lost").
    static ScriptStep droppedAfter() { return {true, std::nullopt, 0, true}; }
};

// A reply with a Retry-After header of `seconds`.
HttpReply withRetryAfter(HttpReply reply, int seconds);

class FakeProductServer {
public:
    using Route = std::function<HttpReply(const HttpRequest &request, const Json &body)>;

    // The fixture account (a sign-in the fake accepts).
    static QString fixtureToken();
    static QString fixtureEmail();
    static QString fixturePassword();

    // Answers "/config.json" with an empty configuration document and every
    // other path with 404 until routed.
    FakeProductServer();
    FakeProductServer(const FakeProductServer &) = delete;
    FakeProductServer &operator=(const FakeProductServer &) = delete;
    virtual ~FakeProductServer();

    LoopbackHttpsServer &https() { return m_https; }
    // "https://127.0.0.1:<port>": the server base and the built-in origin a
    // harness injects.
    QString origin() const;

    // An HTTP client of the application's kind (HTTPS only) that trusts
    // this server and nothing else; the caller owns it.
    QNetworkAccessManager *newClient() const;
    // newClient as a factory, for ProviderRegistry::Options::httpClient.
    std::function<QNetworkAccessManager *()> clientFactory() const;

    // The route of `path`; `body` is the request's JSON document (null when
    // it is not JSON).
    void route(const QByteArray &path, Route route);
    // The same reply to every request of `path`.
    void route(const QByteArray &path, HttpReply reply);
    // The next requests of `path` meet these steps, one each, before the route.
    void script(const QByteArray &path, QList<ScriptStep> steps);
    void script(const QByteArray &path, ScriptStep step, int times = 1);
    // Steps of `path` not yet met.
    int scriptedLeft(const QByteArray &path) const;

    // "/config.json": this document at 200.
    void setConfig(const Json &document);

    // The request log of `path` (every path when empty), in arrival order.
    QList<HttpRequest> requests(const QByteArray &path = {}) const;
    int count(const QByteArray &path) const { return m_https.count(path); }
    // A logged request's body as JSON, in the key order it was sent (null
    // when it is not JSON), and its top-level keys in that order.
    static Json bodyOf(const HttpRequest &request);
    static QStringList keysOf(const HttpRequest &request);

private:
    HttpReply serve(const QByteArray &path, const HttpRequest &request);
    void install(const QByteArray &path);

    LoopbackHttpsServer m_https;
    QMap<QByteArray, Route> m_routes;
    QMap<QByteArray, QList<ScriptStep>> m_scripts;
};

} // namespace veltrane::test
