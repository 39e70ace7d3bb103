#include "data/stats/insights_summary_service.h"

#include "data/books/shelf_facts.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/db/schema.h"
#include "data/models/money.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/text.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrane {

namespace {

constexpr const char *kOwned = "b.list=0 AND b.ownership_state IN (0,1)";

// " INDEXED BY <the insights index>" when the file has it, else nothing: an
// index that could not be built (a read-only file) only costs time.
std::string insightsIndex(Connection &c)
{
    const bool present = c.queryInt64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name=?)",
                                      QString::fromLatin1(Schema::insightsIndex))
                             .value_or(0) != 0;
    return present ? std::string(" INDEXED BY ") + Schema::insightsIndex : std::string();
}

// The counts and sums, over the stored value parts: a copy's value is its
// manual value, else its automatic one while that has not expired. The
// owned copies' figures come from a statement over the owned copies alone:
// a condition on every column of one statement over all copies costs twice
// as much, and gives the same sums (each skips the copies the condition
// leaves out).
constexpr const char *kLiveCountsSql = "SELECT COUNT(*),COALESCE(SUM(b.list=1),0) FROM books b%s WHERE b.deleted=0";
constexpr const char *kOwnedFiguresSql =
    "SELECT COALESCE(SUM(b.status=2),0),COALESCE(SUM(b.status=1),0),COALESCE(SUM(b.status=0),0),"
    "COALESCE(SUM(b.ownership_state=1),0),COUNT(v.minor),COALESCE(SUM(v.minor),0),COALESCE(SUM(b.rating>0),0),"
    "COUNT(DISTINCT CASE WHEN COALESCE(b.series,'')<>'' THEN b.series END),COALESCE(SUM(b.page_count),0),"
    "COALESCE(SUM(CASE WHEN b.status=2 THEN b.page_count END),0),COUNT(*) "
    "FROM books b%s LEFT JOIN (SELECT id,COALESCE(manual_minor,CASE WHEN auto_expires IS NULL OR auto_expires>?1 "
    "THEN auto_minor END) AS minor FROM book_shelf_facts) v ON v.id=b.id "
    "WHERE b.deleted=0 AND b.list=0 AND b.ownership_state IN (0,1)";

std::string withIndex(const char *sql, const std::string &indexed)
{
    std::string out = sql;
    out.replace(out.find("%s"), 2, indexed);
    return out;
}

// The next read's ranking picks an id from the narrow index; only the winner's
// whole row is read.
std::string nextReadIdSql(const std::string &indexed)
{
    return "SELECT id FROM books" + indexed +
           " WHERE deleted=0 AND list=0 AND ownership_state IN (0,1) AND status IN (0,1) "
           "ORDER BY CASE WHEN status=0 THEN 0 ELSE 1 END, CASE WHEN status=0 THEN "
           "COALESCE(rating,0)*100-min(40,COALESCE(page_count,0)/25.0) ELSE 0 END DESC,id ASC LIMIT 1";
}

std::string halfCentRowsSql(const std::string &indexed)
{
    return "SELECT id,estimated_value,CAST(round(estimated_value*100) AS INTEGER) AS sql_minor FROM books" + indexed +
           " WHERE deleted=0 AND list=0 AND ownership_state IN (0,1) AND id>? AND estimated_value BETWEEN 0 AND "
           "1000000 AND abs(estimated_value*100-CAST(estimated_value*100 AS INTEGER)) BETWEEN 0.499999999 AND "
           "0.500000001 ORDER BY id LIMIT 200";
}

// The rounding correction over the keyset pages of half-cent rows.
qint64 halfCentCorrection(Connection &c, const std::string &indexed)
{
    const std::string sql = halfCentRowsSql(indexed);
    qint64 correction = 0;
    qint64 after = 0;
    for (;;) {
        Statement rows = c.query(sql, after);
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

// The trimmable code points in UTF-8. SQLite's trim(X,Y) strips the byte
// sequences of Y's characters from X's ends without decoding X; so does
// trimmed(), which makes it agree with the SQL even on damaged text.
struct TrimSequences {
    std::vector<std::string> sequences;
    std::array<bool, 256> first{}; // bytes that begin a sequence
    std::array<bool, 256> last{};  // bytes that end one

    TrimSequences()
    {
        for (QChar ch : trimCharacters()) {
            std::string seq = QString(ch).toStdString();
            first[static_cast<unsigned char>(seq.front())] = true;
            last[static_cast<unsigned char>(seq.back())] = true;
            sequences.push_back(std::move(seq));
        }
    }
    // The length of the sequence `s` starts (front) or ends with, or 0.
    std::size_t at(std::string_view s, bool front) const
    {
        const auto byte = static_cast<unsigned char>(front ? s.front() : s.back());
        if (!(front ? first : last)[byte])
            return 0;
        // A byte below 0x80 begins or ends only itself.
        if (byte < 0x80)
            return 1;
        for (const std::string &seq : sequences)
            if (front ? s.starts_with(seq) : s.ends_with(seq))
                return seq.size();
        return 0;
    }
};

std::string_view trimmed(std::string_view s)
{
    static const TrimSequences trim;
    while (!s.empty()) {
        const std::size_t n = trim.at(s, true);
        if (n == 0)
            break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        const std::size_t n = trim.at(s, false);
        if (n == 0)
            break;
        s.remove_suffix(n);
    }
    return s;
}

// Where a piece was first seen: ordered as the text
// printf('%020d:%020d', id, position) orders, which for ids from 0 up is
// by id, then by position.
struct Sighting {
    qint64 id = 0;
    qint64 position = 0;
    static std::string text(const Sighting &s)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%020lld:%020lld", static_cast<long long>(s.id),
                      static_cast<long long>(s.position));
        return buf;
    }
    friend bool operator<(const Sighting &a, const Sighting &b)
    {
        if (a.id >= 0 && b.id >= 0 && a.position >= 0 && b.position >= 0)
            return a.id != b.id ? a.id < b.id : a.position < b.position;
        return text(a) < text(b);
    }
};

// Counts the comma-separated pieces of one column, trimmed, by exact text
// (the bytes, as the SQL's GROUP BY compares them).
class Tally {
public:
    void add(qint64 id, std::string_view column)
    {
        qint64 position = 0;
        for (;;) {
            const std::size_t comma = column.find(',');
            ++position;
            const std::string_view piece = trimmed(column.substr(0, comma));
            if (!piece.empty()) {
                m_key.assign(piece);
                auto [it, inserted] = m_entries.try_emplace(m_key, Entry{0, {id, position}});
                ++it->second.count;
                if (!inserted && Sighting{id, position} < it->second.first)
                    it->second.first = {id, position};
            }
            if (comma == std::string_view::npos)
                return;
            column.remove_prefix(comma + 1);
        }
    }
    // By count, then first sighting, then text; the first kTopCount.
    InsightsSummaryService::TopList top() const
    {
        using Item = std::unordered_map<std::string, Entry>::const_iterator;
        std::vector<Item> items;
        items.reserve(m_entries.size());
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            items.push_back(it);
        const auto n = std::min<std::size_t>(items.size(), InsightsSummaryService::kTopCount);
        std::partial_sort(items.begin(), items.begin() + n, items.end(), [](Item a, Item b) {
            if (a->second.count != b->second.count)
                return a->second.count > b->second.count;
            if (a->second.first < b->second.first)
                return true;
            if (b->second.first < a->second.first)
                return false;
            return a->first < b->first;
        });
        InsightsSummaryService::TopList out;
        for (std::size_t i = 0; i < n; ++i)
            out.append({QString::fromStdString(items[i]->first), items[i]->second.count});
        return out;
    }

private:
    struct Entry {
        qint64 count;
        Sighting first;
    };
    std::unordered_map<std::string, Entry> m_entries;
    std::string m_key;
};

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
    if (!m_clock.now)
        m_clock.now = systemNow;
    if (!m_clock.startTimer)
        m_clock.startTimer = startQTimer;
}

InsightsSummary InsightsSummaryService::load(Connection &c, qint64 nowMs)
{
    ShelfFacts::refresh(c);
    const std::string indexed = insightsIndex(c);
    InsightsSummary s;
    {
        Statement row = c.query(withIndex(kLiveCountsSql, indexed));
        row.step();
        s.total = row.int64(0);
        s.wishlist = row.int64(1);
    }
    {
        Statement row = c.query(withIndex(kOwnedFiguresSql, indexed), nowMs);
        row.step();
        qint64 *fields[] = {&s.read,       &s.reading, &s.unread, &s.loaned,     &s.valued,   &s.totalMinor,
                            &s.rated,      &s.series,  &s.pagesOwned, &s.pagesRead, &s.owned};
        for (int i = 0; i < int(std::size(fields)); ++i)
            *fields[i] = row.int64(i);
    }
    if (const std::optional<qint64> id = c.queryInt64(nextReadIdSql(indexed))) {
        Statement row = c.query("SELECT * FROM books WHERE id=?", *id);
        if (row.step())
            s.nextRead = BooksTable::map(row);
    }
    s.totalMinor += halfCentCorrection(c, indexed);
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
    // In no particular order (a sort by id costs more than the sightings'
    // comparisons); the shelf's added-order index holds these columns.
    Statement row = c.query(std::string("SELECT b.id,b.authors,b.categories FROM books b WHERE b.deleted=0 AND ") +
                            kOwned + " AND (b.authors IS NOT NULL OR b.categories IS NOT NULL)");
    while (row.step()) {
        const qint64 id = row.int64(0);
        if (!row.isNull(1))
            authors.add(id, row.utf8View(1));
        if (!row.isNull(2))
            genres.add(id, row.utf8View(2));
    }
    return {authors.top(), genres.top()};
}

qint64 InsightsSummaryService::manualRoundingCorrection(Connection &c)
{
    return halfCentCorrection(c, insightsIndex(c));
}

QCoro::Task<InsightsSummary> InsightsSummaryService::load() const
{
    const qint64 nowMs = m_clock.now();
    return toTask(m_database->run([nowMs](Connection &c) {
        InsightsSummary s = c.transaction([&] { return load(c, nowMs); });
        // A refresh of many stale copies inside the load enlarged the page
        // cache; its memory can go back only after the commit.
        ShelfFacts::handBackMemory();
        return s;
    }));
}

std::unique_ptr<InsightsSummaryWatch> InsightsSummaryService::watch() const
{
    return std::make_unique<InsightsSummaryWatch>(*this);
}

InsightsSummaryWatch::InsightsSummaryWatch(InsightsSummaryService service, QObject *parent)
    : QObject(parent), m_service(std::move(service))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kChangeQuiet);
    connect(&m_quiet, &QTimer::timeout, this, [this] { refresh(); });
}

InsightsSummaryWatch::~InsightsSummaryWatch() { cancel(); }

void InsightsSummaryWatch::listen(OnData onData, OnError onError)
{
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
            noteChange();
    });
    m_changes << connect(db, &AppDatabase::closed, this, [this] {
        emitError(std::make_exception_ptr(StateError(AppDatabase::closedMessage())));
    });
}

void InsightsSummaryWatch::noteChange()
{
    if (!m_active || m_paused || !m_listening)
        return;
    // Each notice pushes the load back: a run of commits (a sync pull's pages,
    // an import's batches) loads once after its last one instead of once
    // between every two, each load holding the serial database worker.
    m_quiet.start();
}

void InsightsSummaryWatch::emitError(std::exception_ptr error)
{
    if (m_active && !m_paused && m_onError)
        m_onError(std::move(error));
}

void InsightsSummaryWatch::startTimer()
{
    m_timer.reset();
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
    ++m_generation;
    m_rerun = false;
    m_timer.reset();
    m_quiet.stop();
}

void InsightsSummaryWatch::resume()
{
    if (!m_active || !m_paused)
        return;
    m_paused = false;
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
    m_quiet.stop();
    for (const auto &connection : std::as_const(m_changes))
        disconnect(connection);
    m_changes.clear();
}

void InsightsSummaryWatch::refresh()
{
    if (!m_active || m_paused || !m_listening)
        return;
    if (m_busy) {
        m_rerun = true;
        return;
    }
    m_busy = true;
    // The load reads every commit notified so far.
    m_quiet.stop();
    ++m_loadsStarted;
    detach(runLoad(), warnOnFailure(QStringLiteral("Insights")));
}

QCoro::Task<void> InsightsSummaryWatch::runLoad()
{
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
    m_busy = false;
    if (m_active && !m_paused && m_rerun) {
        m_rerun = false;
        refresh();
    }
}

} // namespace veltrane
