#pragma once

#include "data/models/book_info.h"

#include <QString>

#include <QCoroFwd>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veltrane {

// Looks editions up by ISBN in the public metadata services.
class BookLookupService {
public:
    // Takes ownership of `http`; `googleBooksApiKey` may be empty.
    BookLookupService(QString googleBooksApiKey, QNetworkAccessManager *http);
    ~BookLookupService();
    BookLookupService(const BookLookupService &) = delete;
    BookLookupService &operator=(const BookLookupService &) = delete;

    const QString &googleBooksApiKey() const { return m_apiKey; }
    // The HTTP client; null once disposed.
    QNetworkAccessManager *httpClient() const { return m_http.get(); }
    bool isDisposed() const { return !m_http; }

    // The found edition, or none; never raises for a failed lookup. The
    // metadata services are not wired up yet, so nothing is found.
    QCoro::Task<std::optional<BookInfo>> lookupByIsbn(QString isbn) const;

    // Closes the HTTP client.
    void dispose();

private:
    QString m_apiKey;
    std::unique_ptr<QNetworkAccessManager> m_http;
};

} // namespace veltrane
