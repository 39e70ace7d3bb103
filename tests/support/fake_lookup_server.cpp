/*
 * Serves two lookup services from one HTTPS server in two different ways. Google requests all
 * share one path, so a single handler reads the query and picks the reply from a table, by ISBN or
 * by search text, with an empty result when nothing is scripted. Open Library editions each have
 * their own path, so scripting one installs a route on the server. The scenario methods combine
 * these two, and the counting methods read the server's request log, so scripting never changes
 * what they report.
 */
#include "support/fake_lookup_server.h"

#include "platform/https_policy.h"
#include "support/replies.h"
#include "util/json.h"

namespace veltrane::test {

namespace {

// Google's answer when nothing matches: no "items" at all.
const QByteArray &noVolumes()
{
    static const QByteArray body = replyBody("google-volumes-none");
    return body;
}

// The value of `name` in a raw query, still encoded.
std::optional<QByteArray> rawParameter(const QByteArray &query, const QByteArray &name)
{
    // Matches the name with its '=' at the start of a pair, so "bq=x" is not taken for "q". The
    // first match wins, and "q=" gives an empty value, which differs from no parameter at all.
    for (const QByteArray &pair : query.split('&')) {
        if (pair.startsWith(name + '='))
            return pair.mid(name.size() + 1);
    }
    return std::nullopt;
}

QString formDecode(QByteArray encoded)
{
    // Plus signs must become spaces before percent-decoding: "c%2B%2B+primer" gives "c++ primer",
    // while the other order would turn the decoded pluses into spaces too.
    encoded.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded));
}

} // namespace

FakeLookupServer::FakeLookupServer()
{
    // The handler keeps `this` and reads the tables when it runs, so replies can be scripted after
    // the server has started.
    m_server.route(kVolumesPath, [this](const HttpRequest &request) { return answerVolumes(request); });
}

LookupSettings FakeLookupServer::settings(std::chrono::milliseconds requestTimeLimit,
                                          std::function<QDateTime()> clock) const
{
    const QString host = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
    LookupSettings out;
    out.googleBooksHost = host;
    out.openLibraryHost = host;
    out.openLibraryCoversHost = host;
    out.requestTimeLimit = requestTimeLimit;
    out.clock = std::move(clock);
    return out;
}

QNetworkAccessManager *FakeLookupServer::newClient() const
{
    auto *client = new HttpsOnlyNetworkAccessManager;
    client->setTlsConfiguration(m_server.certificate().clientConfiguration());
    return client;
}

QNetworkAccessManager *FakeLookupServer::newClientTrustingAlso(const LoopbackHttpsServer &other) const
{
    auto *client = new HttpsOnlyNetworkAccessManager;
    QSslConfiguration tls = m_server.certificate().clientConfiguration();
    // This call replaces the whole list of authorities, so this server's own certificate has to be
    // named again beside the other one.
    tls.setCaCertificates({m_server.certificate().certificate, other.certificate().certificate});
    client->setTlsConfiguration(tls);
    return client;
}

Json FakeLookupServer::volume(const QString &isbn13, const QString &title, const Json &volumeInfo, const Json &item)
{
    Json out = reply("google-volume");
    Json &info = out["volumeInfo"];
    info["title"] = toStd(title);
    info["industryIdentifiers"][0]["identifier"] = toStd(isbn13);
    // Keys are replaced whole, not merged: passing "industryIdentifiers" here discards the ISBN
    // set above. In the same way a "volumeInfo" key in `item` replaces everything built so far
    // under that name.
    for (auto it = volumeInfo.begin(); it != volumeInfo.end(); ++it)
        info[it.key()] = it.value();
    for (auto it = item.begin(); it != item.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

QByteArray FakeLookupServer::volumes(const QList<Json> &items)
{
    Json out = reply("google-volumes-none");
    out["totalItems"] = items.size();
    // An empty list therefore gives "items": [] and a total of 0, a different document from the
    // one noVolumes() holds, so a test can cover both forms.
    out["items"] = Json::array();
    for (const Json &item : items)
        out["items"].push_back(item);
    return QByteArray::fromStdString(out.dump());
}

Json FakeLookupServer::edition(const QString &isbn13, const QString &title, const Json &extra)
{
    Json out = Json::object();
    out["title"] = toStd(title);
    out["isbn_13"] = Json::array({toStd(isbn13)});
    for (auto it = extra.begin(); it != extra.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

// The one key that scripting, holding, releasing and counting share for an edition; the ISBN must
// be spelled the same in each call.
QByteArray FakeLookupServer::editionPath(const QString &isbn13)
{
    return "/isbn/" + isbn13.toLatin1() + ".json";
}

QString FakeLookupServer::isbn13(int serial)
{
    // Serials run from 0 to 999999999; a larger one would make this longer than twelve digits, and
    // the loop below weighs only the first twelve.
    const QString twelve = QStringLiteral("978%1").arg(serial, 9, 10, QChar(u'0'));
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += twelve[i].digitValue() * (i % 2 ? 3 : 1);
    // Serial 1 gives 978000000001 with the weighted sum 41, so the check digit is 9. Serial 4
    // gives the sum 50, where the outer remainder turns 10 into the single digit 0.
    return twelve + QString::number((10 - sum % 10) % 10);
}

void FakeLookupServer::found(const QString &isbn13, const QString &title)
{
    googleItems(isbn13, {volume(isbn13, title)});
}

void FakeLookupServer::googleItems(const QString &isbn13, const QList<Json> &items)
{
    google(isbn13, HttpReply::json(volumes(items)));
}

void FakeLookupServer::google(const QString &isbn13, HttpReply reply)
{
    // Replaces an earlier reply for this ISBN. Replies are not used up: the same one answers until
    // another is scripted.
    m_google.insert(isbn13, std::move(reply));
}

void FakeLookupServer::foundOnOpenLibrary(const QString &isbn13, const Json &edition, bool viaRedirect)
{
    const QByteArray body = QByteArray::fromStdString(edition.dump());
    if (!viaRedirect) {
        openLibrary(isbn13, HttpReply::json(body));
        return;
    }
    // For 9780000000019 the target is "/books/OL9780000000019M.json". That second request is in
    // the server's log, but openLibraryRequests() counts only the edition path.
    const QByteArray target = "/books/OL" + isbn13.toLatin1() + "M.json";
    m_server.route(target, HttpReply::json(body));
    openLibrary(isbn13, HttpReply::redirect(target));
}

void FakeLookupServer::openLibrary(const QString &isbn13, HttpReply reply)
{
    m_server.route(editionPath(isbn13), std::move(reply));
}

void FakeLookupServer::notFound(const QString &isbn13)
{
    // Both replies are written out, so this also undoes an earlier script for the ISBN.
    google(isbn13, HttpReply::json(noVolumes()));
    openLibrary(isbn13, HttpReply::text("not found", 404));
}

void FakeLookupServer::rateLimited(const QString &isbn13, std::optional<QByteArray> retryAfter)
{
    HttpReply reply = HttpReply::json(R"({"error":{"code":429}})", 429);
    if (retryAfter)
        reply.headers.append({"Retry-After", *retryAfter});
    google(isbn13, std::move(reply));
    openLibrary(isbn13, HttpReply::text("not found", 404));
}

// The delay alone does not make a time-out: it has to exceed the time limit given to settings(),
// for example 2000 ms against a limit of 300 ms.
void FakeLookupServer::timesOut(const QString &isbn13, int delayMs)
{
    google(isbn13, HttpReply::json(noVolumes()).after(delayMs));
    openLibrary(isbn13, HttpReply::text("not found", 404));
}

void FakeLookupServer::offline(const QString &isbn13)
{
    google(isbn13, HttpReply::dropped());
    openLibrary(isbn13, HttpReply::dropped());
}

void FakeLookupServer::hold(const QString &isbn13)
{
    m_server.hold(editionPath(isbn13));
}

int FakeLookupServer::heldCount(const QString &isbn13) const
{
    return m_server.heldCount(editionPath(isbn13));
}

void FakeLookupServer::release(const QString &isbn13)
{
    m_server.release(editionPath(isbn13));
}

void FakeLookupServer::release(const QString &isbn13, HttpReply reply)
{
    m_server.release(editionPath(isbn13), std::move(reply));
}

void FakeLookupServer::holdGoogle()
{
    // Holds the path, not one ISBN, so text searches wait as well.
    m_server.hold(kVolumesPath);
}

void FakeLookupServer::releaseGoogle()
{
    m_server.release(kVolumesPath);
}

void FakeLookupServer::searchResults(const QString &query, const QList<Json> &items)
{
    search(query, HttpReply::json(volumes(items)));
}

void FakeLookupServer::search(const QString &query, HttpReply reply)
{
    m_search.insert(query, std::move(reply));
}

HttpReply FakeLookupServer::answerVolumes(const HttpRequest &request) const
{
    const QByteArray q = rawParameter(request.query, "q").value_or(QByteArray());
    // The prefix is tested before decoding, so a query sent as "isbn%3A..." is looked up as search
    // text. A request without `q` is looked up as an empty search.
    if (q.startsWith("isbn:"))
        return m_google.value(QString::fromLatin1(q.mid(5)), HttpReply::json(noVolumes()));
    return m_search.value(formDecode(q), HttpReply::json(noVolumes()));
}

int FakeLookupServer::googleAnswers() const
{
    return m_server.answered(kVolumesPath);
}

int FakeLookupServer::googleRequests(const QString &isbn13) const
{
    const QByteArray wanted = "isbn:" + isbn13.toLatin1();
    int n = 0;
    for (const HttpRequest &r : m_server.requests()) {
        // Compares the whole raw value, so a query that adds further terms after the ISBN is not
        // counted.
        if (r.path == kVolumesPath && rawParameter(r.query, "q") == wanted)
            ++n;
    }
    return n;
}

int FakeLookupServer::openLibraryRequests(const QString &isbn13) const
{
    return m_server.count(editionPath(isbn13));
}

int FakeLookupServer::searchRequests() const
{
    int n = 0;
    for (const HttpRequest &r : m_server.requests()) {
        // Splits the requests by the same prefix as answerVolumes(), and a request without `q`
        // counts as a search here too.
        if (r.path == kVolumesPath && !rawParameter(r.query, "q").value_or(QByteArray()).startsWith("isbn:"))
            ++n;
    }
    return n;
}

QList<QByteArray> FakeLookupServer::volumeQueries() const
{
    QList<QByteArray> out;
    for (const HttpRequest &r : m_server.requests()) {
        if (r.path == kVolumesPath)
            out.append(r.query);
    }
    return out;
}

} // namespace veltrane::test
