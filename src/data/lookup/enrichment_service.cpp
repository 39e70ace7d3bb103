#include "data/lookup/enrichment_service.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/lookup/book_lookup_service.h"
#include "data/models/isbn.h"
#include "util/async.h"
#include "util/json.h"

#include <QHash>
#include <QPromise>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>
#include <vector>

namespace veltrane {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kFoundWait = 604'800s;
constexpr std::chrono::seconds kNotFoundWait = 86'400s;
constexpr std::chrono::seconds kFailureWait = 600s;

QString recordKey(const QString &isbn13)
{
    return QStringLiteral("metadata:") + isbn13 + QStringLiteral(":v1");
}

qint64 waitMs(const BookLookupOutcome &outcome)
{
    std::chrono::seconds wait = kFailureWait;
    if (outcome.status() == LookupStatus::found)
        wait = kFoundWait;
    else if (outcome.status() == LookupStatus::notFound)
        wait = kNotFoundWait;
    else if (outcome.retryAfter())
        wait = *outcome.retryAfter();
    return std::chrono::milliseconds(wait).count();
}

// "expiresAt" of a stored record, or none when the record is not an object
// with an integer "expiresAt" (which counts as expired).
std::optional<qint64> expiryOf(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const std::optional<Json> record = tryParseJson(*value);
    if (!record || !record->is_object())
        return std::nullopt;
    const auto it = record->find("expiresAt");
    if (it == record->end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                 : qint64(it->get<quint64>());
    return it->get<qint64>();
}

// Every back-fill record's expiry at the start of a run, read in one job so
// that a library of fresh records is walked without a job per copy. SQLite
// tells the record's shape (nested CASE: json_type would fail on text that
// is no JSON).
QHash<QString, qint64> readExpiries(Connection &c)
{
    QHash<QString, qint64> out;
    Statement s = c.query("SELECT key, CASE WHEN json_valid(value) THEN"
                          " CASE WHEN json_type(value) = 'object' AND json_type(value, '$.expiresAt') = 'integer'"
                          " THEN json_extract(value, '$.expiresAt') END END"
                          " FROM scope_sync_state WHERE key >= 'metadata:' AND key < 'metadata;'");
    while (s.step()) {
        if (const std::optional<qint64> expiresAt = s.optionalInt64(1))
            out.insert(s.text(0), *expiresAt);
    }
    return out;
}

// A copy the run may ask about, with its edition's record key.
struct Candidate {
    Book copy;
    QString isbn;
    QString key;
};

// The copies a run may ask about, in stored order, chosen in one job: no
// series, a valid ISBN, no record fresh at `now`, and only the first copy of
// an edition (of two copies of one edition the older is asked; its record
// then covers the other). Walking a library of fresh records, and freeing it,
// on the interface thread held it for about a quarter of a second at 100,000
// copies; here only the few candidates leave the worker. Positions are sorted,
// not the copies (moving 100,000 copies costs more than the whole walk).
std::vector<Candidate> readCandidates(Connection &c, qint64 now)
{
    const QList<Book> books = BooksTable::getAllLive(c);
    std::vector<qsizetype> order(size_t(books.size()));
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return books[a].id < books[b].id; });
    const QHash<QString, qint64> expiries = readExpiries(c);
    std::vector<Candidate> out;
    QSet<QString> taken;
    for (const qsizetype position : order) {
        const Book &copy = books[position];
        if (copy.series && !copy.series->isEmpty())
            continue;
        const std::optional<QString> isbn = canonicalIsbn13(copy.isbn);
        if (!isbn)
            continue;
        QString key = recordKey(*isbn);
        const auto known = expiries.constFind(key);
        if ((known != expiries.cend() && *known > now) || taken.contains(key))
            continue;
        taken.insert(key);
        out.push_back(Candidate{copy, *isbn, std::move(key)});
    }
    return out;
}

std::optional<qint64> readExpiry(Connection &c, const QString &key)
{
    return expiryOf(c.queryText("SELECT value FROM scope_sync_state WHERE key=?", key));
}

void writeRecord(Connection &c, const QString &key, const QString &value)
{
    c.execute("INSERT OR REPLACE INTO scope_sync_state(key,value) VALUES(?,?)", key, value);
}

} // namespace

EnrichmentService::EnrichmentService(std::shared_ptr<AppDatabase> database, std::shared_ptr<BookLookupService> lookup,
                                     StillAliveCheck stillAlive, Clock now)
    : m_database(std::move(database)), m_lookup(std::move(lookup)), m_stillAlive(std::move(stillAlive)),
      m_now(std::move(now))
{
}

EnrichmentService::~EnrichmentService() = default;

qint64 EnrichmentService::nowMs() const
{
    return (m_now ? m_now() : QDateTime::currentDateTimeUtc()).toMSecsSinceEpoch();
}

QCoro::Task<int> EnrichmentService::enrichMissingSeries()
{
    QFuture<int> shared;
    if (m_running) {
        shared = *m_running;
    } else {
        auto promise = std::make_shared<QPromise<int>>();
        promise->start();
        shared = promise->future();
        m_running = shared;
        detach(runShared(std::move(promise)), warnOnFailure(QStringLiteral("Series back-fill")));
    }
    // Only the future is touched after this wait: the service may be gone.
    co_return co_await shared;
}

QCoro::Task<void> EnrichmentService::runShared(std::shared_ptr<QPromise<int>> promise)
{
    const std::shared_ptr<EnrichmentService> self = weak_from_this().lock();
    int changed = 0;
    std::exception_ptr error;
    try {
        QCoro::Task<int> run = _run();
        changed = co_await std::move(run);
    } catch (...) {
        error = std::current_exception();
    }
    m_running.reset();
    if (error)
        promise->setException(error);
    else
        promise->addResult(changed);
    promise->finish();
}

QCoro::Task<int> EnrichmentService::_run()
{
    BookRepository repository(*m_database);
    QFuture<std::vector<Candidate>> readAll = m_database->run(&readCandidates, nowMs());
    const std::vector<Candidate> candidates = co_await readAll;

    int changed = 0;
    for (const Candidate &candidate : candidates) {
        if (!m_stillAlive())
            break;
        // The record as stored now: another run may have written it since.
        QFuture<std::optional<qint64>> readOne = m_database->run(&readExpiry, candidate.key);
        const std::optional<qint64> stored = co_await readOne;
        if (stored && *stored > nowMs())
            continue;

        QCoro::Task<BookLookupOutcome> lookup = m_lookup->lookupOutcome(candidate.isbn);
        const BookLookupOutcome outcome = co_await std::move(lookup);
        if (!m_stillAlive())
            break;
        if (outcome.value()) {
            QCoro::Task<bool> merge = repository.mergeLookupMetadata(candidate.copy, *outcome.value());
            if (co_await std::move(merge))
                ++changed;
        }
        Json record = Json::object();
        record["status"] = toStd(lookupStatusName(outcome.status()));
        record["expiresAt"] = nowMs() + waitMs(outcome);
        QFuture<void> write = m_database->run(&writeRecord, candidate.key, dumpJsonQ(record));
        co_await write;
    }
    co_return changed;
}

} // namespace veltrane
