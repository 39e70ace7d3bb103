#pragma once

// The book lookup: an ISBN or a free-text query becomes edition metadata.
//
// An ISBN lookup asks the Google Books volumes service, then the Open
// Library edition service, each request limited in total time. Outcomes are
// kept in memory per canonical ISBN-13 for a time that depends on the
// outcome, and concurrent lookups of one ISBN share one provider chain (one
// running chain per ISBN; its outcome is written to the cache before the
// shared entry goes, so a caller never starts a second chain in between).
// Title searches ask Google Books only and are neither kept nor shared.
// Every result, every failure included, is a LookupOutcome: lookups and
// searches never raise.
//
// Requests never log their address (it carries the service key) nor their
// replies.

#include "data/lookup/lookup_settings.h"
#include "data/models/book_info.h"
#include "util/json_fwd.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroFwd>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veltrane {

// The kinds of lookup result, in this order; the back-fill stores them by
// name (lookupStatusName).
enum class LookupStatus { found, notFound, invalidIsbn, offline, timeout, rateLimited, providerError };

// "found", "notFound", "invalidIsbn", "offline", "timeout", "rateLimited",
// "providerError".
QString lookupStatusName(LookupStatus status);

// The result of one ISBN lookup (T = BookInfo) or title search (T = a list
// of BookInfo). `value` is present for found (and an empty list for a title
// search that found nothing); `message` is the user text, empty for found;
// `retryAfter` is set only for rateLimited.
template <typename T>
class LookupOutcome {
public:
    // An empty provider failure, for containers that need a default.
    LookupOutcome() = default;
    LookupOutcome(LookupStatus status, std::optional<T> value, QString message,
                  std::optional<std::chrono::seconds> retryAfter = std::nullopt)
        : m_status(status), m_value(std::move(value)), m_message(std::move(message)), m_retryAfter(retryAfter)
    {
    }
    static LookupOutcome found(T value) { return LookupOutcome(LookupStatus::found, std::move(value), QString()); }

    LookupStatus status() const { return m_status; }
    const std::optional<T> &value() const { return m_value; }
    const QString &message() const { return m_message; }
    const std::optional<std::chrono::seconds> &retryAfter() const { return m_retryAfter; }

private:
    LookupStatus m_status = LookupStatus::providerError;
    std::optional<T> m_value;
    QString m_message;
    std::optional<std::chrono::seconds> m_retryAfter;
};

using BookLookupOutcome = LookupOutcome<BookInfo>;
using BookSearchOutcome = LookupOutcome<QList<BookInfo>>;

// Made by the registry entry lookupServiceProvider, which owns it through a
// shared pointer: a running lookup keeps the service alive until it ends,
// so the service may be dropped meanwhile.
class BookLookupService : public std::enable_shared_from_this<BookLookupService> {
public:
    // Takes ownership of `http`; `googleBooksApiKey` may be empty (no key is
    // sent then).
    BookLookupService(QString googleBooksApiKey, QNetworkAccessManager *http, LookupSettings settings = {});
    ~BookLookupService();
    BookLookupService(const BookLookupService &) = delete;
    BookLookupService &operator=(const BookLookupService &) = delete;

    const QString &googleBooksApiKey() const { return m_apiKey; }
    const LookupSettings &settings() const { return m_settings; }
    // The HTTP client; null once closed (at disposal, or when the lookups
    // running then have ended).
    QNetworkAccessManager *httpClient() const { return m_http.get(); }
    // Disposed: takes no new lookups or searches.
    bool isDisposed() const { return m_disposed; }

    // The outcome for an ISBN as typed or scanned: invalidIsbn at once for
    // text that is no ISBN, else the cached outcome while it lasts, else the
    // shared outcome of the running chain of that ISBN, else a new chain's.
    // After disposal a lookup that is neither cached nor running is offline.
    QCoro::Task<BookLookupOutcome> lookupOutcome(QString isbn);
    // The edition of lookupOutcome when one was found, else none.
    QCoro::Task<std::optional<BookInfo>> lookupByIsbn(QString isbn);
    // At most 10 candidate editions for a free-text query (at least two
    // characters once trimmed).
    QCoro::Task<BookSearchOutcome> searchOutcome(QString query);

    // Takes no new requests; the lookups and searches running now finish,
    // then the HTTP client is closed (at once when none runs).
    void dispose();

private:
    struct LookupFailure;
    class Running;
    struct SharedLookup;
    struct CacheEntry {
        qint64 expiresMs = 0; // epoch milliseconds
        BookLookupOutcome result;
    };

    // Runs _lookup for the in-flight entry of `isbn`, caches the outcome,
    // drops the entry and hands the outcome to every other waiter.
    QCoro::Task<BookLookupOutcome> runShared(QString isbn, std::shared_ptr<SharedLookup> shared);
    // The provider chain for one canonical ISBN-13.
    QCoro::Task<BookLookupOutcome> _lookup(QString isbn);
    // One GET of `url`: the reply's JSON object; raises LookupFailure for the
    // transport and status failures, TypeError for JSON that is no object.
    QCoro::Task<Json> _json(QUrl url);
    // One Google volume item as an edition, or none without "volumeInfo" or
    // a text title; `requestedIsbn` becomes the edition's ISBN when given.
    std::optional<BookInfo> _fromGoogleVolume(const Json &item, const std::optional<QString> &requestedIsbn) const;
    static std::optional<QString> _extractGoogleIsbn(const Json &volumeInfo);
    static QStringList _stringList(const Json *value);
    QString _keyParam() const;
    static BookLookupOutcome _failure(const LookupFailure &failure);

    QUrl googleUrl(const QString &pathAndQuery) const;
    qint64 nowMs() const;

    QString m_apiKey;
    LookupSettings m_settings;
    std::unique_ptr<QNetworkAccessManager> m_http;
    bool m_disposed = false;
    int m_running = 0; // lookup chains and searches under way
    QHash<QString, std::shared_ptr<SharedLookup>> m_inFlight;
    QHash<QString, CacheEntry> m_cache;
};

} // namespace veltrane
