#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>

namespace veltrane {

// Where the book lookup asks and how long it waits: the public metadata
// services by default; a harness points the hosts at its own loopback server
// and brings its own clock and limit. Every request goes over HTTPS, so a
// host is a name or address with an optional ":port", never a scheme.
struct LookupSettings {
    QString googleBooksHost = QStringLiteral("www.googleapis.com");
    QString openLibraryHost = QStringLiteral("openlibrary.org");
    QString openLibraryCoversHost = QStringLiteral("covers.openlibrary.org");
    // Total time of one request, from sending it to its last byte.
    std::chrono::milliseconds requestTimeLimit{6000};
    // The current time for cache lifetimes and back-fill records; null: the
    // system clock.
    std::function<QDateTime()> clock;

    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTimeUtc(); }
};

// The large cover picture of an ISBN-13 at the covers host:
// "https://<host>/b/isbn/<isbn>-L.jpg". Built in place: an import makes one
// for every row.
inline QString openLibraryCoverUrl(const QString &coversHost, const QString &isbn)
{
    QString url;
    url.reserve(coversHost.size() + isbn.size() + 22);
    url.append(u"https://");
    url.append(coversHost);
    url.append(u"/b/isbn/");
    url.append(isbn);
    url.append(u"-L.jpg");
    return url;
}

} // namespace veltrane
