/*
 * Works out the insight figures of the library and keeps a listener supplied with fresh ones. The
 * static load runs on one connection: it refreshes the shelf facts, reads the sums and the next
 * book to read, corrects the value total, and tallies authors and genres. The member load wraps
 * this in one database transaction. The watch calls it after a change to the books table, on a
 * timer tick and on resume, with one load running at a time. A generation number, raised by pause,
 * resume and cancel, keeps the result of an outdated load from the listener.
 */
#include "data/insights/insights_summary_service.h"

#include "data/books/shelf_facts.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/models/money.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/text.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace veltrane {

namespace {

// Expects the books table under the alias b. States 0 and 1 both count as owned; the aggregate
// reports state 1 as loaned as well.
constexpr const char *kOwned = "b.list=0 AND b.ownership_state IN (0,1)";

// The counts and sums, over the stored value parts: a copy's value is its
// manual value, else its automatic one while that has not expired.
std::string aggregateSql()
{
    const std::string o = std::string("(") + kOwned + ")";
    const std::string minor = "COALESCE(f.manual_minor,CASE WHEN f.auto_expires IS NULL OR f.auto_expires>?1 "
                              "THEN f.auto_minor END)";
    // The thirteen columns are read by position, so their order must match the field array in
    // load. SUM over no rows is NULL, hence the COALESCE around the sums. The LEFT JOIN keeps
    // books that have no facts row in the counts.
    return "SELECT COUNT(*),"
           "COALESCE(SUM(" + o + "),0),"
           "COALESCE(SUM(b.list=1),0),"
           "COALESCE(SUM(" + o + " AND b.status=2),0),"
           "COALESCE(SUM(" + o + " AND b.status=1),0),"
           "COALESCE(SUM(" + o + " AND b.status=0),0),"
           "COALESCE(SUM(" + o + " AND b.ownership_state=1),0),"
           "COALESCE(SUM(" + o + " AND " + minor + " IS NOT NULL),0),"
           "COALESCE(SUM(CASE WHEN " + o + " THEN " + minor + " END),0),"
           "COALESCE(SUM(" + o + " AND b.rating>0),0),"
           "COUNT(DISTINCT CASE WHEN " + o + " AND COALESCE(b.series,'')<>'' THEN b.series END),"
           "COALESCE(SUM(CASE WHEN " + o + " THEN b.page_count END),0),"
           "COALESCE(SUM(CASE WHEN " + o + " AND b.status=2 THEN b.page_count END),0) "
           "FROM books b LEFT JOIN book_shelf_facts f ON f.id=b.id WHERE b.deleted=0";
}

// Status 0 comes before status 1. Within status 0 the score is the rating times 100 less a length
// penalty of at most 40: rating 4 with 500 pages gives 400 - 20 = 380, with 1000 pages or more
// 360. Half a rating point, worth 50, therefore outweighs any length. Books of status 1 score 0,
// so the lowest id wins among them.
constexpr const char *kNextRead =
    "SELECT * FROM books WHERE deleted=0 AND list=0 AND ownership_state IN (0,1) AND status IN (0,1) "
    "ORDER BY CASE WHEN status=0 THEN 0 ELSE 1 END, CASE WHEN status=0 THEN "
    "COALESCE(rating,0)*100-min(40,COALESCE(page_count,0)/25.0) ELSE 0 END DESC,id ASC LIMIT 1";

// Picks the values whose hundredfold lies within a billionth of half a cent, where SQL and Money
// may round differently: 1.005 * 100 is 100.49999999999999 in floating point. The range keeps the
// cast and Money::fromLegacy within bounds.
constexpr const char *kHalfCentRows =
    "SELECT id,estimated_value,CAST(round(estimated_value*100) AS INTEGER) AS sql_minor FROM books "
    "WHERE deleted=0 AND list=0 AND ownership_state IN (0,1) AND id>? AND estimated_value BETWEEN 0 AND 1000000 "
    "AND abs(estimated_value*100-CAST(estimated_value*100 AS INTEGER)) BETWEEN 0.499999999 AND 0.500000001 "
    "ORDER BY id LIMIT 200";

// Counts pieces in the order they are first seen.
class Tally {
public:
    // Splits a comma-separated cell and counts its trimmed, non-empty pieces. Comparison is
    // case-sensitive, and a piece repeated within one cell counts again: "A, B,,A" adds 2 to A and
    // 1 to B.
    void add(const QString &column)
    {
        for (const QString &raw : column.split(QLatin1Char(','))) {
            QString piece = trimText(raw);
            if (piece.isEmpty())
                continue;
            auto it = m_index.find(piece);
            if (it == m_index.end()) {
                m_index.insert(piece, m_entries.size());
                m_entries.push_back({std::move(piece), 1});
            } else {
                ++m_entries[*it].count;
            }
        }
    }
    InsightsSummaryService::TopList top() const
    {
        // The entries stand in the order of first sighting; a stable sort by
        // count keeps it among equal counts.
        std::vector<int> order(m_entries.size());
        for (int i = 0; i < int(order.size()); ++i)
            order[i] = i;
        const auto n = std::min<std::size_t>(order.size(), InsightsSummaryService::kTopCount);
        std::partial_sort(order.begin(), order.begin() + n, order.end(), [this](int a, int b) {
            if (m_entries[a].count != m_entries[b].count)
                return m_entries[a].count > m_entries[b].count;
            // partial_sort is not stable, so the index comparison is what puts the piece seen
            // first ahead among equal counts.
            return a < b;
        });
        InsightsSummaryService::TopList out;
        for (std::size_t i = 0; i < n; ++i)
            out.append({m_entries[order[i]].text, m_entries[order[i]].count});
        return out;
    }

private:
    struct Entry {
        QString text;
        qint64 count;
    };
    QHash<QString, int> m_index;
    std::vector<Entry> m_entries;
};

// The returned handle owns the timer: letting go of it destroys the timer and so ends the ticks.
std::shared_ptr<void> startQTimer(std::chrono::milliseconds interval, std::function<void()> tick)
{
    auto timer = std::make_shared<QTimer>();
    timer->setInterval(interval);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(tick));
    timer->start();
    return timer;
}

qint64 systemNow()
{
    // Microseconds toward minus infinity, as milliseconds: the clock of the
    // value expression's expiry.
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

InsightsSummaryService::InsightsSummaryService(std::shared_ptr<AppDatabase> database, Clock clock)
    : m_database(std::move(database)), m_clock(std::move(clock))
{
    // The two parts are filled in separately, so a caller may supply just one of them.
    if (!m_clock.now)
        m_clock.now = systemNow;
    if (!m_clock.startTimer)
        m_clock.startTimer = startQTimer;
}

InsightsSummary InsightsSummaryService::load(Connection &c, qint64 nowMs)
{
    // Must come first, because the aggregate reads its value parts from book_shelf_facts.
    ShelfFacts::refresh(c);
    InsightsSummary s;
    {
        Statement row = c.query(aggregateSql(), nowMs);
        // An aggregate without GROUP BY yields exactly one row even for an empty table, so the
        // result needs no check.
        row.step();
        qint64 *fields[] = {&s.total,  &s.owned,      &s.wishlist, &s.read,   &s.reading,
                            &s.unread, &s.loaned,     &s.valued,   &s.totalMinor, &s.rated,
                            &s.series, &s.pagesOwned, &s.pagesRead};
        for (int i = 0; i < int(std::size(fields)); ++i)
            *fields[i] = row.int64(i);
    }
    {
        Statement row = c.query(kNextRead);
        if (row.step())
            s.nextRead = BooksTable::map(row);
    }
    s.totalMinor += manualRoundingCorrection(c);
    std::tie(s.topAuthors, s.topGenres) = topAuthorsAndGenres(c);
    return s;
}

InsightsSummaryService::TopList InsightsSummaryService::top(Connection &c, TopColumn column)
{
    auto both = topAuthorsAndGenres(c);
    return column == TopColumn::authors ? both.first : both.second;
}

std::pair<InsightsSummaryService::TopList, InsightsSummaryService::TopList>
InsightsSummaryService::topAuthorsAndGenres(Connection &c)
{
    Tally authors;
    Tally genres;
    // The id order fixes which name is seen first, and with it the order among equal counts.
    Statement row = c.query(std::string("SELECT b.authors,b.categories FROM books b WHERE b.deleted=0 AND ") +
                            kOwned + " AND (b.authors IS NOT NULL OR b.categories IS NOT NULL) ORDER BY b.id");
    while (row.step()) {
        if (!row.isNull(0))
            authors.add(row.text(0));
        if (!row.isNull(1))
            genres.add(row.text(1));
    }
    return {authors.top(), genres.top()};
}

// Returns what must be added to a total rounded by SQL to get the sum as Money rounds it: where
// SQL gives 100 and Money 101, the row adds 1. The rows come in pages after the last id seen,
// until a page is empty; 450 rows take four queries, of 200, 200, 50 and 0 rows.
qint64 InsightsSummaryService::manualRoundingCorrection(Connection &c)
{
    qint64 correction = 0;
    qint64 after = 0;
    for (;;) {
        Statement rows = c.query(kHalfCentRows, after);
        bool any = false;
        while (rows.step()) {
            any = true;
            after = rows.int64(0);
            // Money::fromLegacy refuses what is not finite or out of range.
            correction += Money::fromLegacy(rows.real(1)).cents() - rows.int64(2);
        }
        if (!any)
            return correction;
    }
}

QCoro::Task<InsightsSummary> InsightsSummaryService::load() const
{
    // The time is read when load is called, not when the transaction gets its turn.
    const qint64 nowMs = m_clock.now();
    return toTask(m_database->transaction([nowMs](Connection &c) { return load(c, nowMs); }));
}

std::unique_ptr<InsightsSummaryWatch> InsightsSummaryService::watch() const
{
    return std::make_unique<InsightsSummaryWatch>(*this);
}

InsightsSummaryWatch::InsightsSummaryWatch(InsightsSummaryService service, QObject *parent)
    : QObject(parent), m_service(std::move(service))
{
}

InsightsSummaryWatch::~InsightsSummaryWatch() { cancel(); }

void InsightsSummaryWatch::listen(OnData onData, OnError onError)
{
    // The flag is not cleared by cancel, so a watch takes one listener in its lifetime.
    if (m_listening)
        throw StateError(QStringLiteral("The insights feed has a listener already."));
    m_listening = true;
    m_onData = std::move(onData);
    m_onError = std::move(onError);
    if (!m_active)
        return;
    followChanges();
    // The first load, as a change query's first result would come: after
    // the caller has finished setting up.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    startTimer();
}

void InsightsSummaryWatch::followChanges()
{
    AppDatabase *db = m_service.database().get();
    if (!db)
        return;
    m_changes << connect(db, &AppDatabase::tablesChanged, this, [this](const QSet<QString> &tables) {
        if (tables.contains(QString::fromLatin1(BooksTable::tableName)))
            refresh();
    });
    m_changes << connect(db, &AppDatabase::closed, this, [this] {
        emitError(std::make_exception_ptr(StateError(AppDatabase::closedMessage())));
    });
}

// An error that arrives during a pause is dropped, not kept for resume.
void InsightsSummaryWatch::emitError(std::exception_ptr error)
{
    if (m_active && !m_paused && m_onError)
        m_onError(std::move(error));
}

void InsightsSummaryWatch::startTimer()
{
    m_timer.reset();
    // The timer comes from a replaceable clock, so the tick checks that the watch still exists.
    QPointer<InsightsSummaryWatch> self(this);
    m_timer = m_service.clock().startTimer(InsightsSummaryService::kRefreshInterval, [self] {
        if (self)
            self->refresh();
    });
}

void InsightsSummaryWatch::pause()
{
    if (!m_active || m_paused)
        return;
    m_paused = true;
    // A running load cannot be stopped; the new generation makes runLoad discard its result.
    ++m_generation;
    m_rerun = false;
    m_timer.reset();
}

void InsightsSummaryWatch::resume()
{
    if (!m_active || !m_paused)
        return;
    m_paused = false;
    // If load 3 is still running after pause (4) and resume (5), the refresh below finds m_busy
    // set and asks for a rerun. Load 3 is then discarded and a new one starts as generation 5.
    ++m_generation;
    if (!m_listening)
        return;
    startTimer();
    refresh();
}

void InsightsSummaryWatch::cancel()
{
    if (!m_active)
        return;
    m_active = false;
    ++m_generation;
    m_rerun = false;
    m_timer.reset();
    for (const auto &connection : std::as_const(m_changes))
        disconnect(connection);
    m_changes.clear();
}

// Requests that arrive during a load merge into one rerun: three changes while it runs cause one
// further load, not three.
void InsightsSummaryWatch::refresh()
{
    if (!m_active || m_paused || !m_listening)
        return;
    if (m_busy) {
        m_rerun = true;
        return;
    }
    m_busy = true;
    ++m_loadsStarted;
    detach(runLoad(), warnOnFailure(QStringLiteral("Insights")));
}

QCoro::Task<void> InsightsSummaryWatch::runLoad()
{
    // The watch may be destroyed while the load is awaited, so no member may be touched afterwards
    // before this pointer is checked.
    QPointer<InsightsSummaryWatch> self(this);
    const quint64 generation = m_generation;
    std::optional<InsightsSummary> summary;
    std::exception_ptr error;
    try {
        QCoro::Task<InsightsSummary> loading = m_service.load();
        summary = co_await std::move(loading);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (m_active && !m_paused && generation == m_generation) {
        if (summary) {
            if (m_onData)
                m_onData(*summary);
        } else if (m_onError) {
            m_onError(error);
        }
    }
    // A listener may have let go of the feed in its callback.
    if (!self)
        co_return;
    // Cleared after the callback, so a refresh called from inside it sets m_rerun instead of
    // starting a nested load.
    m_busy = false;
    if (m_active && !m_paused && m_rerun) {
        m_rerun = false;
        refresh();
    }
}

} // namespace veltrane
