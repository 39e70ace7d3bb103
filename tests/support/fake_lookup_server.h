#pragma once

// The book metadata services on one loopback HTTPS server: the Google Books
// volumes service ("/books/v1/volumes", by ISBN and by text), the Open
// Library edition service ("/isbn/<isbn>.json") and its cover service, all
// on 127.0.0.1 with a certificate made at start and trusted only by the
// clients newClient() makes. Point the lookup at it with settings().
//
// Scripted per canonical ISBN-13 and per search text. Unscripted, Google
// knows no volume and Open Library answers 404, so a lookup is notFound.
//   FakeLookupServer fake;
//   BookLookupService service({}, fake.newClient(), fake.settings());
//   fake.found(isbn, "Dune");                 // Google has it
//   fake.rateLimited(isbn, "120");            // 429 with Retry-After: 120
//   fake.timesOut(isbn, 2000);                // Google answers after 2 s
//   fake.offline(isbn);                       // every connection dropped
//   fake.hold(isbn); ...; fake.release(isbn); // Open Library waits for the test
//   fake.searchResults("dune", {FakeLookupServer::volume(isbn, "Dune")});
// Through a registry (test::RegistryFixture::configure):
//   options.httpClient = [&] { return fake.newClient(); };
//   options.lookup = fake.settings(std::chrono::milliseconds(300)); // a short limit for time-outs
#include "data/lookup/lookup_settings.h"
#include "support/https_server.h"
#include "util/json.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace veltrane::test {

class FakeLookupServer {
public:
    static constexpr const char *kVolumesPath = "/books/v1/volumes";

    FakeLookupServer();
    FakeLookupServer(const FakeLookupServer &) = delete;
    FakeLookupServer &operator=(const FakeLookupServer &) = delete;

    LoopbackHttpsServer &server() { return m_server; }
    // Every lookup host pointing here; the limit and clock as given.
    LookupSettings settings(std::chrono::milliseconds requestTimeLimit = std::chrono::seconds(6),
                            std::function<QDateTime()> clock = {}) const;
    // A new HTTPS-only client that trusts this server's certificate only.
    QNetworkAccessManager *newClient() const;
    // The same, trusting `other` too: one client for the lookup and the
    // product's server, as the application has.
    QNetworkAccessManager *newClientTrustingAlso(const LoopbackHttpsServer &other) const;

    // --- Documents ------------------------------------------------------------
    // A Google volume item: "volumeInfo" with the title and an ISBN_13
    // identifier, then the keys of `volumeInfo` (replacing those); keys of
    // `item` beside "volumeInfo" ("seriesInfo", "saleInfo").
    static Json volume(const QString &isbn13, const QString &title, const Json &volumeInfo = Json::object(),
                       const Json &item = Json::object());
    // {"items": [...]} of Google.
    static QByteArray volumes(const QList<Json> &items);
    // An Open Library edition: title, "isbn_13" [isbn], then `extra`.
    static Json edition(const QString &isbn13, const QString &title, const Json &extra = Json::object());

    // --- Per ISBN (canonical ISBN-13) ----------------------------------------
    // Google answers with one volume of that title.
    void found(const QString &isbn13, const QString &title);
    // Google answers with these items.
    void googleItems(const QString &isbn13, const QList<Json> &items);
    // Google's reply to the by-ISBN request, as given.
    void google(const QString &isbn13, HttpReply reply);
    // Open Library has the edition, reached through a redirect to
    // "/books/<id>.json" as the real service does (or directly).
    void foundOnOpenLibrary(const QString &isbn13, const Json &edition, bool viaRedirect = true);
    // Open Library's reply to "/isbn/<isbn>.json", as given.
    void openLibrary(const QString &isbn13, HttpReply reply);
    // Neither service knows it (the unscripted state).
    void notFound(const QString &isbn13);
    // Google answers 429 with this Retry-After (none: no header); Open
    // Library 404.
    void rateLimited(const QString &isbn13, std::optional<QByteArray> retryAfter = QByteArray("120"));
    // Google knows no volume, but says so only after `delayMs`; Open Library 404.
    void timesOut(const QString &isbn13, int delayMs);
    // Both services drop every connection that asks for it.
    void offline(const QString &isbn13);
    // Open Library's reply for it waits until release (Google knows no
    // volume unless scripted otherwise).
    void hold(const QString &isbn13);
    int heldCount(const QString &isbn13) const;
    void release(const QString &isbn13);
    void release(const QString &isbn13, HttpReply reply);
    // Every Google request waits until releaseGoogle.
    void holdGoogle();
    void releaseGoogle();

    // --- Title search (by the decoded query text) ------------------------------
    void searchResults(const QString &query, const QList<Json> &items);
    void search(const QString &query, HttpReply reply);

    // --- What arrived ---------------------------------------------------------
    int googleRequests(const QString &isbn13) const;
    // Google requests answered so far (any ISBN or query).
    int googleAnswers() const;
    int openLibraryRequests(const QString &isbn13) const;
    int searchRequests() const;
    // Requests on any of the three services.
    int requests() const { return int(m_server.requests().size()); }
    // The raw query of every Google request, in order.
    QList<QByteArray> volumeQueries() const;

    static QByteArray editionPath(const QString &isbn13);
    // A valid ISBN-13 "978" + the serial in nine digits + its check digit,
    // for as many distinct editions as a test needs.
    static QString isbn13(int serial);

private:
    HttpReply answerVolumes(const HttpRequest &request) const;

    QHash<QString, HttpReply> m_google;
    QHash<QString, HttpReply> m_search;
    LoopbackHttpsServer m_server; // last: its connections go before the scripts they read
};

} // namespace veltrane::test
