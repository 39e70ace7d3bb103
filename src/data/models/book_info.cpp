/*
 * Builds the author line of a book and turns cover addresses into ones for a larger image over
 * https. sharpCoverUrl does the rewriting and hands back its input when it cannot parse it;
 * coverImageUrl runs it first and then lets through only absolute https addresses, so its result
 * may be null where the other's is not.
 */
#include "data/models/book_info.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace veltrane {

namespace {

// The hosts whose cover addresses we know how to sharpen. The web host is
// matched by prefix up to its top-level domain so country variants
// (books.google.de, books.google.co.uk) count too.
const QString kGoogleBooksWebHostPrefix = QStringLiteral("books.google.");
const QString kGoogleBooksContentHost = QStringLiteral("books.googleusercontent.com");
const QString kOpenLibraryCoversHost = QStringLiteral("covers.openlibrary.org");

} // namespace

QString BookInfo::authorLine() const
{
    if (m.authors.isEmpty())
        return QStringLiteral("Unknown author");
    return m.authors.join(QStringLiteral(", "));
}

std::optional<QString> sharpCoverUrl(const std::optional<QString> &url)
{
    if (!url || url->isEmpty())
        return url;

    // Only the scheme itself: an "http://" inside the query (a redirect
    // target, say) is the address's own business.
    QString upgraded = *url;
    if (upgraded.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        upgraded.replace(0, 7, QStringLiteral("https://"));

    QUrl parsed(upgraded, QUrl::TolerantMode);
    // The input goes back as it came, not the upgraded copy. An address without a scheme ends here
    // too.
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return url;

    const QString host = parsed.host().toLower();
    if ((host.startsWith(kGoogleBooksWebHostPrefix) || host == kGoogleBooksContentHost)
        && parsed.path().contains(QLatin1String("/books/content"))) {
        QUrlQuery query(parsed);
        // Clearing fife before adding it leaves exactly one, and an existing zoom is kept:
        // id=X&zoom=5&edge=curl becomes id=X&zoom=5&fife=w800.
        query.removeAllQueryItems(QStringLiteral("edge"));
        query.removeAllQueryItems(QStringLiteral("fife"));
        query.addQueryItem(QStringLiteral("fife"), QStringLiteral("w800"));
        if (!query.hasQueryItem(QStringLiteral("zoom")))
            query.addQueryItem(QStringLiteral("zoom"), QStringLiteral("1"));
        parsed.setQuery(query);
        return parsed.toString(QUrl::FullyEncoded);
    }

    if (host == kOpenLibraryCoversHost) {
        static const QRegularExpression smallOrMedium(QStringLiteral("-(S|M)\\.jpg$"),
                                                      QRegularExpression::CaseInsensitiveOption);
        // The path is taken and put back in encoded form so its percent escapes survive. Only the
        // ending changes: /b/id/12-M.jpg becomes /b/id/12-L.jpg.
        QString path = parsed.path(QUrl::FullyEncoded);
        const QRegularExpressionMatch match = smallOrMedium.match(path);
        if (match.hasMatch()) {
            path.replace(match.capturedStart(), match.capturedLength(), QStringLiteral("-L.jpg"));
            parsed.setPath(path, QUrl::StrictMode);
        }
        return parsed.toString(QUrl::FullyEncoded);
    }

    return parsed.toString(QUrl::FullyEncoded);
}

std::optional<QString> coverImageUrl(const std::optional<QString> &url)
{
    const std::optional<QString> sharp = sharpCoverUrl(url);
    if (!sharp || sharp->isEmpty())
        return std::nullopt;
    // sharpCoverUrl can return unparsed text or another scheme, such as file, so the result is
    // parsed again, strictly this time.
    const QUrl parsed(*sharp, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0
        || parsed.host().isEmpty())
        return std::nullopt;
    return sharp;
}

} // namespace veltrane
