#include "data/lookup/book_lookup_service.h"

#include <QCoroTask>
#include <QNetworkAccessManager>

namespace veltrane {

BookLookupService::BookLookupService(QString googleBooksApiKey, QNetworkAccessManager *http)
    : m_apiKey(std::move(googleBooksApiKey)), m_http(http)
{
}

BookLookupService::~BookLookupService() = default;

QCoro::Task<std::optional<BookInfo>> BookLookupService::lookupByIsbn(QString isbn) const
{
    Q_UNUSED(isbn);
    co_return std::nullopt;
}

void BookLookupService::dispose()
{
    m_http.reset();
}

} // namespace veltrane
