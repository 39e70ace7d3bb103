/*
 * Turns an ISBN or a free-text query into edition metadata by calling two web services through
 * coroutines on the Qt event loop. A lookup first tries the cache, then a chain already running
 * for that ISBN, and only then starts its own chain; the cache and the in-flight map are both
 * keyed by canonical ISBN-13. Requests go through _json, which reports trouble by throwing, and
 * the public coroutines turn what is thrown into outcomes. A count of running work decides when a
 * disposed service may close its HTTP client, so code that sends requests must hold a Running.
 */
#include "data/lookup/book_lookup_service.h"

#include "data/models/isbn.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <vector>

namespace veltrane {

using namespace std::chrono_literals;

// The failure of one provider step; never leaves the service.
struct BookLookupService::LookupFailure {
    // Becomes the status of the outcome that _failure builds.
    LookupStatus status = LookupStatus::providerError;
    // Filled for a 429 reply only; runShared then uses it as the cache lifetime.
    std::optional<std::chrono::seconds> retryAfter;
};

// Counts a chain or search under way; the last one to end after disposal
// closes the client.
class BookLookupService::Running {
public:
    // Counting starts before the first request, so a dispose() during the work sees a non-zero
    // count and leaves the client open.
    explicit Running(BookLookupService &service) : m_service(service) { ++m_service.m_running; }
    ~Running()
    {
        // Both conditions matter: without disposal the client stays for the next lookup, and with
        // other work still counted it is in use.
        if (--m_service.m_running == 0 && m_service.m_disposed)
            m_service.m_http.reset();
    }
    // A copy would decrement twice for one increment and close the client under work that still
    // runs.
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

private:
    BookLookupService &m_service;
};

namespace {

// Posts the resume to the application object's event queue, so the coroutine continues in a later
// turn and never inside the caller's stack.
void resumeFromEventLoop(std::coroutine_handle<> awaiting)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
}

} // namespace

// The outcome of one running chain and the callers waiting for it. Waiting
// costs a handle in a list, not an object per caller: a hundred callers of
// one ISBN cost little more than one. All of them resume in one turn of the
// event loop after the chain ends, outside the chain's own code.
struct BookLookupService::SharedLookup {
    // Empty while the chain runs; once set, a new await continues without suspending.
    std::optional<BookLookupOutcome> outcome;
    // Handles of suspended callers, resumed in the order in which they began to wait.
    std::vector<std::coroutine_handle<>> waiting;

    // Called once, by runShared, when the chain has ended. With no one waiting nothing is posted;
    // the first caller gets its outcome from runShared's own return value.
    void complete(BookLookupOutcome result)
    {
        outcome = std::move(result);
        if (waiting.empty())
            return;
        // The list moves into the queued call, because a resumed caller may release the last
        // reference to this entry while the loop is still going through the handles.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [callers = std::move(waiting)] {
                for (std::coroutine_handle<> caller : callers)
                    caller.resume();
            },
            Qt::QueuedConnection);
        waiting.clear();
    }

    // co_await: the outcome, once there.
    struct Wait {
        // Shared ownership keeps the entry alive for a waiter even after runShared has taken it
        // out of m_inFlight.
        std::shared_ptr<SharedLookup> shared;
        bool await_ready() const noexcept { return shared->outcome.has_value(); }
        void await_suspend(std::coroutine_handle<> caller) const { shared->waiting.push_back(caller); }
        // Returns a copy, since several waiters read the same outcome.
        BookLookupOutcome await_resume() const { return *shared->outcome; }
    };
};

namespace {

const QString kInvalidIsbnMessage = QStringLiteral("Check the ISBN format and checksum.");
const QString kNotFoundMessage = QStringLiteral("No matching edition was found.");
const QString kShortQueryMessage = QStringLiteral("Enter at least two characters.");
const QString kNoBooksMessage = QStringLiteral("No matching books were found.");
const QString kInvalidResponseMessage = QStringLiteral("The provider returned an invalid response.");

// Cache lifetimes by outcome: 24 hours for a found edition, 6 hours for none found, and 60 seconds
// for a failure that brings no retry time of its own.
constexpr std::chrono::seconds kFoundLifetime = 86'400s;
constexpr std::chrono::seconds kNotFoundLifetime = 21'600s;
constexpr std::chrono::seconds kFailureLifetime = 60s;
constexpr std::chrono::seconds kDefaultRetryAfter = 60s;
constexpr qint64 kMinRetryAfter = 1;
constexpr qint64 kMaxRetryAfter = 3600;
constexpr int kSearchResults = 10;
// Counts redirects, not requests: five may be followed, which makes six requests at most, and a
// redirect from the sixth is a provider error.
constexpr int kMaxRedirects = 5;

// Waits for a reply to finish and resumes from the event loop, never inside
// the reply's own signal: what follows (up to closing the client and
// deleting its replies) then runs outside any of the client's emissions.
class ReplyFinished {
public:
    // The reply is borrowed; the awaiting coroutine must keep it alive until it resumes.
    explicit ReplyFinished(QNetworkReply *reply) : m_reply(reply) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) const
    {
        // A reply that has already finished will not emit finished again, so waiting for the
        // signal would suspend the coroutine for ever.
        if (m_reply->isFinished()) {
            resumeFromEventLoop(awaiting);
            return;
        }
        // The reply is also the context object, so the connection ends with it; single shot makes
        // sure the handle is resumed only once.
        QObject::connect(
            m_reply, &QNetworkReply::finished, m_reply, [awaiting] { resumeFromEventLoop(awaiting); },
            Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}

private:
    QNetworkReply *m_reply;
};

// Deleter for the reply's unique_ptr: leaving a hop by return, throw or continue only schedules
// the deletion, as Qt asks for network replies.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Query-component (form) encoding: unreserved characters stay, a blank
// becomes "+", everything else (a "+" too) is percent-encoded.
QByteArray formEncode(const QString &text)
{
    // The order matters: a "+" in the text is "%2B" by the time blanks become "+", so the two stay
    // distinct. "C++ 20" becomes "C%2B%2B+20".
    QByteArray out = QUrl::toPercentEncoding(text);
    out.replace("%20", "+");
    return out;
}

// "Retry-After" as a whole number of seconds, clamped to 1..3600; absent,
// not a whole number (an HTTP date, say): 60 seconds.
std::chrono::seconds retryAfterOf(const QByteArray &header)
{
    // Examples: "120" gives 120 s, "0" and "-5" give 1 s, "7200" gives 3600 s, while "1.5", a lone
    // "+" and an empty header give the default of 60 s.
    const QByteArray value = header.trimmed();
    const qsizetype digitsFrom = (value.startsWith('-') || value.startsWith('+')) ? 1 : 0;
    if (value.size() <= digitsFrom)
        return kDefaultRetryAfter;
    // Every character after the sign is checked here, so a failed conversion below can only mean
    // that the number is out of range.
    for (qsizetype i = digitsFrom; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9')
            return kDefaultRetryAfter;
    }
    bool ok = false;
    qint64 seconds = value.toLongLong(&ok);
    // The sign tells which end of the range was passed, so a twenty-digit positive number counts
    // as 3600 s and a negative one as 1 s.
    if (!ok) // a whole number too long to hold
        seconds = value.startsWith('-') ? kMinRetryAfter : kMaxRetryAfter;
    return std::chrono::seconds(std::clamp(seconds, kMinRetryAfter, kMaxRetryAfter));
}

// --- Strict reading of provider JSON --------------------------------------------
// A key that is absent or null counts as absent; present with another type
// than the mapping states, it fails the mapping with a TypeError.

[[noreturn]] void wrongType(const char *key)
{
    // The catch-all handlers in _lookup and searchOutcome take this up: a lookup counts it as a
    // provider error, a search reports an invalid response.
    throw TypeError(QStringLiteral("The provider sent an unexpected type for \"%1\".").arg(QLatin1String(key)));
}

// Null means absent, so callers can skip an optional section and still fail on one of the wrong
// type.
const Json *objectMember(const Json &object, const char *key)
{
    const Json *value = jsonNonNullMember(object, key);
    if (value && !value->is_object())
        wrongType(key);
    return value;
}

// An empty string is still present text; only absent and null give none.
std::optional<QString> lookupTextMember(const Json &object, const char *key)
{
    const Json *value = jsonNonNullMember(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(key);
    return toQ(value->get_ref<const std::string &>());
}

// Needs no return at the end, because wrongType is declared noreturn and always throws.
std::optional<qint64> wholeMember(const Json &object, const char *key)
{
    const Json *value = jsonNonNullMember(object, key);
    if (!value)
        return std::nullopt;
    if (const std::optional<qint64> whole = jsonInteger(*value))
        return whole;
    wrongType(key); // 5.0 is a real number, not a whole one
}

// Accepts whole numbers as well as real ones, so an amount of 12 reads as 12.0.
std::optional<double> numberMember(const Json &object, const char *key)
{
    const Json *value = jsonNonNullMember(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        wrongType(key);
    return value->get<double>();
}

// A series number as a real number: a JSON number as it stands; anything
// else written as text and read as a number (none when that fails).
std::optional<double> seriesNumberOf(const Json *value)
{
    // Unlike the readers above, this one never raises over a type: a series number that can't be
    // read costs the number, not the edition.
    if (!value)
        return std::nullopt;
    if (value->is_number())
        return value->get<double>();
    // The text " 2.5 " gives 2.5 and "Book 3" gives none; a boolean or an array is dumped as JSON
    // text, which does not parse as a number.
    const QString text = value->is_string() ? toQ(value->get_ref<const std::string &>()) : toQ(value->dump());
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    // Qt also parses "inf" and "nan" as doubles, so a successful conversion alone is not enough.
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Compares in canonical form, so the spelling of an identifier does not matter; text that is no
// ISBN yields an empty optional, which never equals `isbn`. Entries of an odd shape are skipped,
// but a member that is no array fails the reply.
bool carriesIsbn(const Json &volumeInfo, const QString &isbn)
{
    const Json *identifiers = jsonNonNullMember(volumeInfo, "industryIdentifiers");
    if (!identifiers)
        return false;
    if (!identifiers->is_array())
        wrongType("industryIdentifiers");
    return std::any_of(identifiers->begin(), identifiers->end(), [&](const Json &entry) {
        if (!entry.is_object())
            return false;
        const Json *identifier = jsonNonNullMember(entry, "identifier");
        return identifier && identifier->is_string()
               && canonicalIsbn13(toQ(identifier->get_ref<const std::string &>())) == isbn;
    });
}

} // namespace

// The names are stored by the back-fill, so changing one cuts the link to values already stored.
QString lookupStatusName(LookupStatus status)
{
    switch (status) {
    case LookupStatus::found: return QStringLiteral("found");
    case LookupStatus::notFound: return QStringLiteral("notFound");
    case LookupStatus::invalidIsbn: return QStringLiteral("invalidIsbn");
    case LookupStatus::offline: return QStringLiteral("offline");
    case LookupStatus::timeout: return QStringLiteral("timeout");
    case LookupStatus::rateLimited: return QStringLiteral("rateLimited");
    case LookupStatus::providerError: return QStringLiteral("providerError");
    }
    // Reached only by a value outside the enumeration; the switch has no default, which lets
    // compilers warn when a new status is not handled.
    return QStringLiteral("providerError");
}

BookLookupService::BookLookupService(QString googleBooksApiKey, QNetworkAccessManager *http, LookupSettings settings)
    : m_apiKey(std::move(googleBooksApiKey)), m_settings(std::move(settings)), m_http(http)
{
}

// Defined here because the header only forward-declares QNetworkAccessManager, and deleting m_http
// needs the complete type.
BookLookupService::~BookLookupService() = default;

// The flag is set before the count is tested; when work is still running, the last ~Running sees
// the flag and closes the client in its place.
void BookLookupService::dispose()
{
    m_disposed = true;
    if (m_running == 0)
        m_http.reset();
}

// Cache expiry follows the clock from the settings, whereas the request deadline in _json uses the
// steady clock.
qint64 BookLookupService::nowMs() const
{
    return m_settings.now().toMSecsSinceEpoch();
}

// --- ISBN lookup ----------------------------------------------------------------

QCoro::Task<BookLookupOutcome> BookLookupService::lookupOutcome(QString isbn)
{
    // Done before anything else, as both maps use the canonical form as their key: two spellings
    // of one ISBN share a cache entry and a chain.
    const std::optional<QString> canonical = canonicalIsbn13(isbn);
    if (!canonical)
        co_return BookLookupOutcome(LookupStatus::invalidIsbn, std::nullopt, kInvalidIsbnMessage);

    // An entry whose expiry equals the current time is already stale. Stale entries are not
    // removed here; the next chain for that ISBN overwrites them.
    const auto cached = m_cache.constFind(*canonical);
    if (cached != m_cache.cend() && cached->expiresMs > nowMs())
        co_return cached->result;

    // Only the shared entry is touched after these waits: the service may be
    // gone by then.
    std::shared_ptr<SharedLookup> shared = m_inFlight.value(*canonical);
    if (shared) {
        const SharedLookup::Wait wait{std::move(shared)};
        co_return co_await wait;
    }
    // Tested after the cache and the in-flight map, so both still serve callers after disposal.
    // This offline outcome is not cached, as it never passes through runShared.
    if (m_disposed || !m_http)
        co_return _failure(LookupFailure{LookupStatus::offline, std::nullopt});
    // The first caller runs the chain itself (it awaits it once); later
    // callers wait on the entry.
    shared = std::make_shared<SharedLookup>();
    // Must come before the call to runShared: a QCoro task starts running when it is called, and
    // runShared removes the entry at its end. Inserted later, an entry could stay behind with no
    // chain to complete it.
    m_inFlight.insert(*canonical, shared);
    QCoro::Task<BookLookupOutcome> chain = runShared(*canonical, std::move(shared));
    co_return co_await std::move(chain);
}

QCoro::Task<BookLookupOutcome> BookLookupService::runShared(QString isbn, std::shared_ptr<SharedLookup> shared)
{
    // Keeps the service (its maps and client) alive until the chain ends.
    const std::shared_ptr<BookLookupService> self = weak_from_this().lock();
    BookLookupOutcome outcome;
    {
        // The inner block ends this count before the waiters are told, so a client due for closing
        // is closed by then. `self` is declared outside it and therefore outlives the destructor's
        // access to the service.
        Running running(*this);
        // An exception that escaped here would leave the entry in m_inFlight and its waiters
        // suspended for good, so each one becomes a provider error.
        try {
            QCoro::Task<BookLookupOutcome> chain = _lookup(isbn);
            outcome = co_await std::move(chain);
        } catch (...) {
            outcome = _failure(LookupFailure{LookupStatus::providerError, std::nullopt});
        }
        // A rate-limited outcome lasts as long as the provider asked: with "Retry-After: 120" the
        // entry expires 120,000 ms from now, and until then lookups of this ISBN send no request.
        std::chrono::seconds lifetime = kFailureLifetime;
        if (outcome.status() == LookupStatus::found)
            lifetime = kFoundLifetime;
        else if (outcome.status() == LookupStatus::notFound)
            lifetime = kNotFoundLifetime;
        else if (outcome.retryAfter())
            lifetime = *outcome.retryAfter();
        // Cached before the shared entry goes, so no caller finds neither.
        m_cache.insert(isbn, CacheEntry{nowMs() + std::chrono::milliseconds(lifetime).count(), outcome});
        m_inFlight.remove(isbn);
    }
    // Uses only the shared entry, which is out of the map by now; a caller arriving from here on
    // is served by the cache.
    shared->complete(outcome);
    co_return outcome;
}

// Drops the status, so the caller cannot tell a missing edition from a failed request;
// lookupOutcome keeps that difference.
QCoro::Task<std::optional<BookInfo>> BookLookupService::lookupByIsbn(QString isbn)
{
    QCoro::Task<BookLookupOutcome> lookup = lookupOutcome(std::move(isbn));
    const BookLookupOutcome outcome = co_await std::move(lookup);
    co_return outcome.value();
}

// Asks Google Books, then Open Library unless the first gave an edition. A failure is only
// remembered in `pending`, so the second provider gets its chance. If Google times out and Open
// Library has the book, the result is found; if Open Library answers 404 instead, the result is
// the timeout. Not found therefore means that both answered without failing.
QCoro::Task<BookLookupOutcome> BookLookupService::_lookup(QString isbn)
{
    std::optional<LookupFailure> pending;

    try {
        const QUrl url = googleUrl(QStringLiteral("/books/v1/volumes?q=isbn:") + isbn
                                   + QStringLiteral("&projection=full") + _keyParam());
        QCoro::Task<Json> fetch = _json(url);
        const Json reply = co_await std::move(fetch);
        if (const Json *items = jsonNonNullMember(reply, "items")) {
            if (!items->is_array())
                wrongType("items");
            // The first item in the provider's order that carries the ISBN and has a title wins.
            // Checking the ISBN keeps out volumes that the query matched for another reason.
            for (const Json &item : *items) {
                if (!item.is_object())
                    wrongType("items");
                const Json *volumeInfo = objectMember(item, "volumeInfo");
                if (!volumeInfo || !carriesIsbn(*volumeInfo, isbn))
                    continue;
                // A qualifying item without a title is passed over.
                if (std::optional<BookInfo> info = _fromGoogleVolume(item, isbn))
                    co_return BookLookupOutcome::found(std::move(*info));
            }
        }
    } catch (const LookupFailure &failure) {
        pending = failure;
    } catch (...) {
        pending = LookupFailure{LookupStatus::providerError, std::nullopt};
    }

    try {
        const QUrl url = QUrl::fromEncoded(
            ("https://" + m_settings.openLibraryHost + QStringLiteral("/isbn/") + isbn + QStringLiteral(".json"))
                .toUtf8(),
            QUrl::StrictMode);
        QCoro::Task<Json> fetch = _json(url);
        const Json reply = co_await std::move(fetch);
        // A 404 arrives here as an empty object: no numbers are listed, nothing matches, and no
        // failure is recorded.
        const Json *isbn13 = jsonNonNullMember(reply, "isbn_13");
        const Json *isbn10 = jsonNonNullMember(reply, "isbn_10");
        const QStringList listed = _stringList(isbn13) + _stringList(isbn10);
        const Json *title = jsonNonNullMember(reply, "title");
        const bool matches = std::any_of(listed.cbegin(), listed.cend(),
                                         [&](const QString &text) { return canonicalIsbn13(text) == isbn; });
        // A title that is not text makes this a non-match rather than a failure, but a wrong type
        // in publish_date or number_of_pages below raises and loses the edition.
        if (title && title->is_string() && matches) {
            // Open Library sends lists here, while an edition holds one publisher and one series,
            // so the first of each is taken.
            const QStringList publishers = _stringList(jsonNonNullMember(reply, "publishers"));
            const QStringList series = _stringList(jsonNonNullMember(reply, "series"));
            BookInfo info({
                .isbn = isbn,
                .title = toQ(title->get_ref<const std::string &>()),
                .authors = {},
                .description = std::nullopt,
                .publisher = publishers.isEmpty() ? std::nullopt : std::optional<QString>(publishers.first()),
                .publishedDate = lookupTextMember(reply, "publish_date"),
                .pageCount = wholeMember(reply, "number_of_pages"),
                .categories = {},
                .coverUrl = openLibraryCoverUrl(m_settings.openLibraryCoversHost, isbn),
                .series = series.isEmpty() ? std::nullopt : std::optional<QString>(series.first()),
                .source = QStringLiteral("Open Library edition"),
            });
            co_return BookLookupOutcome::found(std::move(info));
        }
    } catch (const LookupFailure &failure) {
        // A Google failure wins over an Open Library one.
        if (!pending)
            pending = failure;
    } catch (...) {
        if (!pending)
            pending = LookupFailure{LookupStatus::providerError, std::nullopt};
    }

    if (!pending)
        co_return BookLookupOutcome(LookupStatus::notFound, std::nullopt, kNotFoundMessage);
    co_return _failure(*pending);
}

// --- Title search ---------------------------------------------------------------

QCoro::Task<BookSearchOutcome> BookLookupService::searchOutcome(QString query)
{
    // Counts code points, not UTF-16 units: a single character outside the basic plane fills two
    // QChars but is still too short a query.
    const QString trimmed = query.trimmed();
    if (trimmed.toUcs4().size() < 2)
        co_return BookSearchOutcome(LookupStatus::notFound, QList<BookInfo>(), kShortQueryMessage);
    if (m_disposed || !m_http) {
        const BookLookupOutcome failure = _failure(LookupFailure{LookupStatus::offline, std::nullopt});
        co_return BookSearchOutcome(failure.status(), std::nullopt, failure.message());
    }

    // Declared before `running` and so destroyed after it, which keeps the service alive while
    // ~Running updates its count.
    const std::shared_ptr<BookLookupService> self = weak_from_this().lock();
    Running running(*this);
    // Stays empty when something other than a LookupFailure was caught; the code after the
    // handlers chooses the message by that.
    std::optional<LookupFailure> failed;
    try {
        const QUrl url = googleUrl(QStringLiteral("/books/v1/volumes?q=") + QString::fromLatin1(formEncode(trimmed))
                                   + QStringLiteral("&maxResults=%1&projection=full").arg(kSearchResults)
                                   + _keyParam());
        QCoro::Task<Json> fetch = _json(url);
        const Json reply = co_await std::move(fetch);
        QList<BookInfo> found;
        if (const Json *items = jsonNonNullMember(reply, "items")) {
            if (!items->is_array())
                wrongType("items");
            for (const Json &item : *items) {
                if (!item.is_object())
                    wrongType("items");
                // No ISBN was asked for, so the edition takes its own from the volume. Items
                // without a title are left out, which can make the list shorter than the number
                // requested.
                if (std::optional<BookInfo> info = _fromGoogleVolume(item, std::nullopt))
                    found.append(std::move(*info));
            }
        }
        if (found.isEmpty())
            co_return BookSearchOutcome(LookupStatus::notFound, QList<BookInfo>(), kNoBooksMessage);
        co_return BookSearchOutcome::found(std::move(found));
    } catch (const LookupFailure &failure) {
        failed = failure;
    } catch (...) {
        // A reply that is no JSON object, a field of an unexpected type.
    }
    // A found or empty result has already returned, so an unset `failed` means that the reply was
    // read but did not fit the mapping.
    if (!failed)
        co_return BookSearchOutcome(LookupStatus::providerError, std::nullopt, kInvalidResponseMessage);
    const BookLookupOutcome outcome = _failure(*failed);
    co_return BookSearchOutcome(outcome.status(), std::nullopt, outcome.message(), outcome.retryAfter());
}

// --- One request ----------------------------------------------------------------

QUrl BookLookupService::googleUrl(const QString &pathAndQuery) const
{
    // Built from encoded text so the form encoding reaches the wire as made.
    return QUrl::fromEncoded(("https://" + m_settings.googleBooksHost + pathAndQuery).toUtf8(), QUrl::StrictMode);
}

// Starts with "&", so it can only be appended to a query that already has a parameter.
QString BookLookupService::_keyParam() const
{
    if (m_apiKey.isEmpty())
        return QString();
    return QStringLiteral("&key=") + QString::fromLatin1(formEncode(m_apiKey));
}

QCoro::Task<Json> BookLookupService::_json(QUrl url)
{
    // A total limit of our own, over every redirect hop: the client's
    // transfer time-out measures inactivity and reads as a plain cancel.
    const auto deadline = std::chrono::steady_clock::now() + m_settings.requestTimeLimit;
    // Each pass sends one request; a redirect is the only way to another pass, as all other paths
    // return or throw.
    for (int hop = 0;; ++hop) {
        // Redirects are followed here, not by the client: its automatic
        // following sometimes sends the redirected request twice on a
        // reused connection, and Open Library redirects every ISBN.
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Owned per hop, so a followed redirect also releases its reply before the next request is
        // made.
        const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_http->get(request));
        QNetworkReply *raw = reply.get();

        // Shared with the timer's callback, which may still fire after this coroutine has moved
        // on, because the reply is deleted later.
        const auto timedOut = std::make_shared<bool>(false);
        // What remains of the one deadline: with a limit of 10 s and a first hop of 4 s, the
        // second gets 6 s. A deadline already passed gives 0, not a negative interval.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        QTimer::singleShot(std::max(left, std::chrono::milliseconds(0)), raw, [raw, timedOut] {
            if (raw->isFinished())
                return;
            *timedOut = true;
            // Aborting finishes the reply, which resumes the await below; the flag is what
            // separates this from other cancelled requests.
            raw->abort();
        });
        const ReplyFinished finished(raw);
        co_await finished;

        // Must precede the status checks, since an aborted reply without a status would otherwise
        // count as offline.
        if (*timedOut)
            throw LookupFailure{LookupStatus::timeout, std::nullopt};
        // The status first: Qt reports 404, 429 and 5xx as errors too.
        const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = raw->error();
        // No HTTP reply at all, or the connection failed under one: refused,
        // reset, TLS refused, an aborted request.
        const bool transportFailed =
            error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
        // A 200 whose connection broke has an incomplete body and counts as offline. Under other
        // statuses the error is ignored, so a 404 still reaches its own branch.
        if (!statusAttribute.isValid() || (statusAttribute.toInt() == 200 && transportFailed))
            throw LookupFailure{LookupStatus::offline, std::nullopt};
        const int status = statusAttribute.toInt();

        const QVariant location = raw->attribute(QNetworkRequest::RedirectionTargetAttribute);
        // A 3xx reply without a target, such as a 304, falls through to the provider error below.
        if (status >= 300 && status < 400 && location.isValid()) {
            // The target may be relative, so it is resolved against the address of this hop, not
            // of the first one.
            const QUrl next = url.resolved(location.toUrl());
            // Never to a less safe address, and not for ever.
            if (next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || hop >= kMaxRedirects)
                throw LookupFailure{LookupStatus::providerError, std::nullopt};
            url = next;
            continue;
        }
        // An unknown ISBN is an answer, not a failure; the empty object lets callers find no
        // "items" and no "title".
        if (status == 404)
            co_return Json::object();
        if (status == 429)
            throw LookupFailure{LookupStatus::rateLimited, retryAfterOf(raw->rawHeader("Retry-After"))};
        if (status != 200)
            throw LookupFailure{LookupStatus::providerError, std::nullopt};

        const QByteArray body = raw->readAll();
        std::optional<Json> document = tryParseJson(body);
        if (!document)
            throw LookupFailure{LookupStatus::providerError, std::nullopt};
        // Raised as a TypeError, not a LookupFailure, so a search reports an invalid response,
        // while a body that is not JSON at all counts as an unavailable provider.
        if (!document->is_object())
            throw TypeError(QStringLiteral("The provider's reply is not a JSON object."));
        co_return std::move(*document);
    }
}

// --- Mapping --------------------------------------------------------------------

QStringList BookLookupService::_stringList(const Json *value)
{
    // Lenient where the member readers are strict: a missing or non-array value gives an empty
    // list, and entries that are not text are skipped.
    QStringList out;
    if (!value || !value->is_array())
        return out;
    for (const Json &entry : *value) {
        if (entry.is_string())
            out.append(toQ(entry.get_ref<const std::string &>()));
    }
    return out;
}

std::optional<QString> BookLookupService::_extractGoogleIsbn(const Json &volumeInfo)
{
    const Json *identifiers = jsonNonNullMember(volumeInfo, "industryIdentifiers");
    if (!identifiers || !identifiers->is_array())
        return std::nullopt;
    // The type is the outer loop, so an ISBN_13 is preferred even when an ISBN_10 stands before it
    // in the list. The identifier is returned as the provider wrote it.
    for (const char *type : {"ISBN_13", "ISBN_10"}) {
        for (const Json &entry : *identifiers) {
            const Json *kind = jsonNonNullMember(entry, "type");
            const Json *identifier = jsonNonNullMember(entry, "identifier");
            if (kind && kind->is_string() && kind->get_ref<const std::string &>() == type && identifier
                && identifier->is_string())
                return toQ(identifier->get_ref<const std::string &>());
        }
    }
    return std::nullopt;
}

// Gives none for a volume without details or title, but raises for a field of the wrong type, and
// that ends the caller's loop over the items: in a search, a "pageCount" sent as text fails the
// whole reply.
std::optional<BookInfo> BookLookupService::_fromGoogleVolume(const Json &item,
                                                             const std::optional<QString> &requestedIsbn) const
{
    const Json *volumeInfo = objectMember(item, "volumeInfo");
    if (!volumeInfo)
        return std::nullopt;
    std::optional<QString> title = lookupTextMember(*volumeInfo, "title");
    if (!title)
        return std::nullopt;

    std::optional<QString> cover;
    if (const Json *links = objectMember(*volumeInfo, "imageLinks")) {
        // Ordered from the largest to the smallest picture, and the first one present is used.
        for (const char *size : {"extraLarge", "large", "medium", "thumbnail", "smallThumbnail"}) {
            cover = lookupTextMember(*links, size);
            if (cover)
                break;
        }
    }

    std::optional<QString> series;
    std::optional<double> seriesNumber;
    // Read from the item itself, not from "volumeInfo". The number is taken independently of the
    // title, so an edition can have a series number without a series name.
    if (const Json *seriesInfo = objectMember(item, "seriesInfo")) {
        series = lookupTextMember(*seriesInfo, "seriesTitle");
        if (!series)
            series = lookupTextMember(*seriesInfo, "shortSeriesBookTitle");
        seriesNumber = seriesNumberOf(jsonNonNullMember(*seriesInfo, "bookDisplayNumber"));
    }

    std::optional<double> price;
    std::optional<QString> currency;
    std::optional<QString> buyLink;
    if (const Json *sale = objectMember(item, "saleInfo")) {
        if (const Json *retail = objectMember(*sale, "retailPrice")) {
            price = numberMember(*retail, "amount");
            currency = lookupTextMember(*retail, "currencyCode");
        }
        // The list price lends only its currency, never its amount: a retail amount of 9.99
        // without a code and a list price in EUR give 9.99 and EUR.
        if (!currency) {
            if (const Json *list = objectMember(*sale, "listPrice"))
                currency = lookupTextMember(*list, "currencyCode");
        }
        buyLink = lookupTextMember(*sale, "buyLink");
    }

    // An ISBN lookup passes its canonical number, which replaces the volume's own spelling and is
    // never empty in the result.
    return BookInfo({
        .isbn = requestedIsbn ? requestedIsbn : _extractGoogleIsbn(*volumeInfo),
        .title = std::move(*title),
        .authors = _stringList(jsonNonNullMember(*volumeInfo, "authors")),
        .description = lookupTextMember(*volumeInfo, "description"),
        .publisher = lookupTextMember(*volumeInfo, "publisher"),
        .publishedDate = lookupTextMember(*volumeInfo, "publishedDate"),
        .pageCount = wholeMember(*volumeInfo, "pageCount"),
        .categories = _stringList(jsonNonNullMember(*volumeInfo, "categories")),
        .coverUrl = sharpCoverUrl(cover),
        .series = std::move(series),
        .seriesNumber = seriesNumber,
        .priceAmount = price,
        .priceCurrency = std::move(currency),
        .buyLink = std::move(buyLink),
        .source = QStringLiteral("Google Books"),
    });
}

// Turns an internal failure into the public outcome with its user text; providerError takes the
// default message. The retry time is passed on for rateLimited only, which keeps the promise made
// by LookupOutcome.
BookLookupOutcome BookLookupService::_failure(const LookupFailure &failure)
{
    QString message;
    switch (failure.status) {
    case LookupStatus::rateLimited: message = QStringLiteral("The book provider is busy. Try again later."); break;
    case LookupStatus::timeout: message = QStringLiteral("The book provider took too long."); break;
    case LookupStatus::offline: message = QStringLiteral("Check your connection and try again."); break;
    default: message = QStringLiteral("The book provider is temporarily unavailable."); break;
    }
    return BookLookupOutcome(failure.status, std::nullopt, message,
                             failure.status == LookupStatus::rateLimited ? failure.retryAfter : std::nullopt);
}

} // namespace veltrane
