/*
 * Sends every request of an installed path through serve(), which takes the next scripted step of
 * that path if one is left and otherwise runs the route. Routes and scripts are looked up at
 * request time, so a test can change either between requests. Steps are used up one by one, while
 * a route stays until it is replaced.
 */
#include "support/fake_product_server.h"

#include "platform/https_policy.h"
#include "support/secrets_guard.h"
#include "util/json.h"

namespace veltrane::test {

ScriptStep ScriptStep::json(const Json &document, int status)
{
    return answer(HttpReply::json(QByteArray::fromStdString(document.dump()), status));
}

HttpReply withRetryAfter(HttpReply reply, int seconds)
{
    reply.headers.append({QByteArrayLiteral("Retry-After"), QByteArray::number(seconds)});
    return reply;
}

QString FakeProductServer::fixtureToken()
{
    return QStringLiteral("tok-fixture-8c41d27e5b");
}

QString FakeProductServer::fixtureEmail()
{
    return QStringLiteral("reader.fixture@example.test");
}

QString FakeProductServer::fixturePassword()
{
    return QStringLiteral("pw-fixture-Quill-4417");
}

FakeProductServer::FakeProductServer()
{
    // Registration happens here, so a test that uses the fixture values without creating a fake
    // has not registered them.
    addTestSecret(fixtureToken());
    addTestSecret(fixtureEmail());
    addTestSecret(fixturePassword());
    setConfig(Json::object());
}

FakeProductServer::~FakeProductServer() = default;

QString FakeProductServer::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_https.port());
}

QNetworkAccessManager *FakeProductServer::newClient() const
{
    auto *client = new HttpsOnlyNetworkAccessManager;
    client->setTlsConfiguration(m_https.certificate().clientConfiguration());
    return client;
}

std::function<QNetworkAccessManager *()> FakeProductServer::clientFactory() const
{
    return [this] { return newClient(); };
}

void FakeProductServer::install(const QByteArray &path)
{
    // Called for routes and scripts alike, so a path that has only a script still reaches serve().
    m_https.route(path, [this, path](const HttpRequest &request) { return serve(path, request); });
}

void FakeProductServer::route(const QByteArray &path, Route route)
{
    m_routes.insert(path, std::move(route));
    install(path);
}

void FakeProductServer::route(const QByteArray &path, HttpReply reply)
{
    route(path, [reply](const HttpRequest &, const Json &) { return reply; });
}

void FakeProductServer::script(const QByteArray &path, QList<ScriptStep> steps)
{
    // Appends, so a second call queues its steps behind those not yet met.
    m_scripts[path].append(std::move(steps));
    install(path);
}

void FakeProductServer::script(const QByteArray &path, ScriptStep step, int times)
{
    QList<ScriptStep> steps;
    for (int i = 0; i < times; ++i)
        steps.append(step);
    script(path, std::move(steps));
}

int FakeProductServer::scriptedLeft(const QByteArray &path) const
{
    return int(m_scripts.value(path).size());
}

void FakeProductServer::setConfig(const Json &document)
{
    route("/config.json", HttpReply::json(QByteArray::fromStdString(document.dump())));
}

HttpReply FakeProductServer::serve(const QByteArray &path, const HttpRequest &request)
{
    std::optional<ScriptStep> step;
    auto scripted = m_scripts.find(path);
    // Taken off the queue before the route runs, so a step is spent even when it ends in a dropped
    // connection.
    if (scripted != m_scripts.end() && !scripted->isEmpty())
        step = scripted->takeFirst();

    const auto runRoute = [&] {
        const auto route = m_routes.constFind(path);
        // Reached for a path that was scripted but never routed, once its steps run out or when a
        // step applies the request.
        if (route == m_routes.cend())
            return HttpReply::text("no such path", 404);
        return (*route)(request, bodyOf(request));
    };
    if (!step)
        return runRoute();

    HttpReply reply;
    if (step->apply) {
        // The route runs even when its reply is about to be replaced, because its effects are what
        // the step asks for.
        HttpReply routed = runRoute();
        reply = step->reply ? *step->reply : routed;
    } else if (step->reply) {
        reply = *step->reply;
    }
    // Checked only after the route has had its turn; that order is what separates droppedAfter()
    // from droppedBefore().
    if (step->drop)
        return HttpReply::dropped();
    // A positive step delay replaces the reply's own and is not added to it: late(500) over a
    // route reply delayed by 200 ms waits 500 ms. With no step delay, the 200 ms stand.
    return reply.after(step->delayMs > 0 ? step->delayMs : reply.delayMs);
}

QList<HttpRequest> FakeProductServer::requests(const QByteArray &path) const
{
    if (path.isEmpty())
        return m_https.requests();
    QList<HttpRequest> out;
    for (const HttpRequest &request : m_https.requests()) {
        if (request.path == path)
            out.append(request);
    }
    return out;
}

Json FakeProductServer::bodyOf(const HttpRequest &request)
{
    return tryParseJson(request.body.toStdString()).value_or(Json());
}

QStringList FakeProductServer::keysOf(const HttpRequest &request)
{
    QStringList keys;
    const Json body = bodyOf(request);
    // A body that is an array, a plain value or not JSON gives an empty list.
    if (body.is_object()) {
        for (auto it = body.begin(); it != body.end(); ++it)
            keys.append(toQ(it.key()));
    }
    return keys;
}

} // namespace veltrane::test
