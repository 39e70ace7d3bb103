#include "data/books/shelf_query_service.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/models/isbn.h"
#include "data/books/inventory_value_sql.h"
#include "data/books/shelf_facts.h"
#include "util/errors.h"
#include "util/text.h"

#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace veltrane {

namespace {

const char *const kSearchExpressions[] = {
    "b.title",
    "b.authors",
    "b.isbn",
    "b.series",
    "b.categories",
    "json_extract(COALESCE(e.record,'{}'),'$.shelfName')",
    "json_extract(COALESCE(e.record,'{}'),'$.physicalLocation')",
};

std::string contains(const char *expression)
{
    return std::string("instr(lower(COALESCE(") + expression + ",'')),lower(?))>0";
}

// The extension value at `path`, the empty text when absent, trimmed of the
// whitespace set (bound as the first parameter) and lower-cased, equal to
// the lower-cased second parameter.
std::string extensionEquals(const char *path)
{
    return std::string("lower(trim(COALESCE(json_extract(COALESCE(e.record,'{}'),'") + path +
           "'),''),?))=lower(?)";
}

std::string joined(const std::vector<std::string> &parts, const char *separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace

std::vector<SqlValue> ShelfQueryService::Statements::countValues(qint64 nowMs) const
{
    std::vector<SqlValue> out;
    out.reserve(values.size() + 3);
    if (needsTime)
        out.emplace_back(nowMs);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

std::vector<SqlValue> ShelfQueryService::Statements::pageValues(qint64 nowMs) const
{
    std::vector<SqlValue> out = countValues(nowMs);
    out.emplace_back(qint64(kPageRows));
    out.emplace_back(offset);
    return out;
}

ShelfQueryService::ShelfQueryService(AppDatabase &database) : m_db(&database) {}

class ShelfQueryService::PageMemory {
public:
    struct Edge {
        SqlValue key;
        qint64 id = 0;
    };
    // A page served: its first and last rows.
    struct Served {
        Edge first;
        Edge last;
        qint64 rows = 0;
    };
    struct Pages {
        std::map<qint64, Served> byOffset;
        // anchors[k]: the row at (k + 1) * kAnchorEvery - 1, once noted.
        std::optional<std::vector<Edge>> anchors;
    };

    std::mutex lock;
    // What the file looked like when the memory was last brought up to
    // date: the connection, its count of changed rows, and SQLite's data
    // version (which moves when another connection commits).
    sqlite3 *handle = nullptr;
    sqlite3_int64 changes = -1;
    qint64 dataVersion = -1;
    // Totals by count statement and values; pages additionally by the page
    // statement (the sort).
    std::unordered_map<std::string, qint64> totals;
    std::unordered_map<std::string, Pages> pages;
    Walk last;

    void forget()
    {
        totals.clear();
        pages.clear();
    }
    // Whether nothing was written to the file since the memory was last
    // brought up to date on `c`, whose data version is `version`.
    bool inStepWith(Connection &c, qint64 version) const
    {
        return handle == c.handle() && changes == sqlite3_total_changes64(c.handle()) && dataVersion == version;
    }
};


namespace {

// Reads the searches' texts into memory and brings the facts up to date in
// the background, one job after another until the texts are read and no
// copy's facts are stale; each is its own job, so the shelf's own jobs run
// between them. Its database keeps it (AppDatabase::kept), so nothing of
// it outlives the database, and there is one per database however many
// shelves watch. The texts are read from the first query on, in steps short
// enough that a page change waits for at most one: a search typed soon
// after the library opened then finds them read. The facts' refresh starts
// once the shelf has been left alone for a while: a page change or search
// postpones it, so that paging never waits behind a refresh. A failure (the
// database closed, a bad file) ends the round: the next query that needs
// the facts refreshes them itself and reports what fails.
class BackgroundFactsRefresh final : public QObject {
public:
    static void postpone(AppDatabase &db)
    {
        const auto refresh = db.kept<BackgroundFactsRefresh>();
        refresh->m_timer.start(refresh->m_textsRead ? ShelfFacts::kBackgroundDelayMs : 0);
    }

    explicit BackgroundFactsRefresh(AppDatabase &db) : m_db(&db), m_memory(ShelfQueryService::memoryOf(db))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (!m_watcher.isRunning())
                step();
        });
        connect(&m_watcher, &QFutureWatcher<int>::finished, this, [this] {
            int left = nothing;
            try {
                left = m_watcher.result();
            } catch (...) {
                left = nothing;
            }
            // Texts dropped meanwhile (another connection wrote) are read
            // again from the start.
            m_textsRead = left != texts;
            if (left == texts) {
                // The texts go on at once.
                m_timer.stop();
                step();
            } else if (left == facts && m_textsStep) {
                // The facts only once the shelf has been left alone.
                if (!m_timer.isActive())
                    m_timer.start(ShelfFacts::kBackgroundDelayMs);
            } else if (left == facts && !m_timer.isActive()) {
                // Postponed meanwhile: the timer starts the next step.
                step();
            }
        });
    }

private:
    // Copies whose search texts one background step reads (some ms each).
    static constexpr qint64 kSearchChunk = 5000;
    enum Left { nothing, texts, facts };

    void step()
    {
        m_textsStep = !m_textsRead;
        m_watcher.setFuture(m_db->run(
            [](Connection &c, bool textsOnly, const std::shared_ptr<ShelfQueryService::PageMemory> &memory) {
                // The shelves' memory of totals and pages holds across this
                // step: it writes temporary tables and the facts of copies
                // made stale since, and a page that reads the facts brought
                // them all up to date before it counted. Dropped on every
                // step, it made each page change of a library warming up
                // count and walk anew.
                std::lock_guard<std::mutex> held(memory->lock);
                const bool inStep = memory->inStepWith(c, c.queryInt64("PRAGMA data_version").value_or(0));
                const int left = [&] {
                    // The searches' texts first: a search needs them, and
                    // they are read far faster than the facts are worked out.
                    try {
                        if (c.transaction([&] { return ShelfSearch::prepare(c, kSearchChunk); }))
                            return int(texts);
                    } catch (...) {
                        ShelfSearch::forget(c);
                        throw;
                    }
                    if (textsOnly)
                        return int(facts);
                    return int(ShelfFacts::refresh(c, ShelfFacts::kBackgroundChunk) ? facts : nothing);
                }();
                if (inStep)
                    memory->changes = sqlite3_total_changes64(c.handle());
                return left;
            },
            m_textsStep, m_memory));
    }

    AppDatabase *m_db;
    std::shared_ptr<ShelfQueryService::PageMemory> m_memory;
    QTimer m_timer{this};
    QFutureWatcher<int> m_watcher{this};
    bool m_textsRead = false;
    bool m_textsStep = false;
};

} // namespace

namespace {

// The statements of one shelf query, made in steps: the conditions and their
// bound values in the order the SQL names them, then the source, the order
// and the statements over them.
struct ShelfStatementBuilder {
    ShelfStatementBuilder(const ShelfQuery &query, ShelfQueryService::Evaluation evaluation)
        : query(query), search(trimText(query.search())), author(trimText(query.author())),
          genre(trimText(query.genre())), shelfName(trimText(query.shelfName())),
          location(trimText(query.physicalLocation())), tag(trimText(query.tag())),
          // The search text joins the fields with a separator; a search
          // containing it is answered field by field.
          facts(evaluation == ShelfQueryService::Evaluation::facts && !search.contains(QChar(ShelfFacts::kSeparator))),
          direct(!facts), values(out.values)
    {
        out.offset = query.offset();
        out.needsTime = query.unvalued();
    }

    const ShelfQuery &query;
    const QString search, author, genre, shelfName, location, tag;
    const bool facts;
    const bool direct;
    ShelfQueryService::Statements out;
    std::vector<std::string> conditions;
    std::vector<SqlValue> &values;
    const QString &trimChars = trimCharacters();
    std::string searchCondition;

    void listConditions();
    void searchConditions();
    void fieldConditions();
    void ownershipConditions();
    void recordConditions();
    void memoryForm();
    void sortOrder();
    void statements();

    // The conditions that read a copy's extension record (directly, or
    // through the facts).
    bool readsRecords() const
    {
        return !search.isEmpty() || !shelfName.isEmpty() || !location.isEmpty() || !tag.isEmpty() || query.noCover();
    }
};

void ShelfStatementBuilder::listConditions()
{
    // With facts the value test binds the time first, as the value clause
    // of the direct form does.
    if (query.unvalued()) {
        if (facts)
            conditions.emplace_back("b.id IN (SELECT id FROM book_shelf_facts WHERE manual_minor IS NULL AND "
                                    "(auto_minor IS NULL OR auto_expires<=?))");
        else
            conditions.emplace_back("v.minor IS NULL");
    }

    conditions.emplace_back("b.deleted=0");
    conditions.emplace_back("b.list=?");
    values.emplace_back(qint64(enumIndex(query.list())));
}

void ShelfStatementBuilder::searchConditions()
{
    // With facts the search fills temp.shelf_matches first (see page());
    // the statements then either test membership or start from the matches.
    if (!search.isEmpty() && facts) {
        const std::string fill = "INSERT OR IGNORE INTO temp.shelf_matches(id) ";
        // Inside a caller's transaction (no screen pages there) the texts
        // in memory are not read: SQLite works out every copy's text, the
        // same one, and tests it.
        out.matchSteps.push_back({fill + "SELECT id FROM (" + ShelfSearch::textSql() +
                                      ") WHERE instr(text,lower(?))>0",
                                  {search}});
        if (const auto isbn = canonicalIsbn13(search)) {
            out.matchSteps.push_back({fill + "SELECT id FROM books WHERE uuid IN "
                                             "(SELECT uuid FROM book_local_state WHERE canonical_isbn=?)",
                                      {*isbn}});
            out.memory.isbn = *isbn;
        }
        out.memory.text = search;
        // The unary plus keeps the planner from starting at the matches
        // (a lookup of each whole row, then a sort): these forms walk the
        // shelf's index in its order, the copy index notwithstanding.
        searchCondition = "+b.id IN temp.shelf_matches";
    } else if (!search.isEmpty()) {
        std::vector<std::string> any;
        for (const char *expression : kSearchExpressions) {
            any.push_back(contains(expression));
            values.emplace_back(search);
        }
        any.emplace_back("EXISTS(SELECT 1 FROM json_each(COALESCE(e.record,'{}'),'$.tags') t "
                         "WHERE instr(lower(t.value),lower(?))>0)");
        values.emplace_back(search);
        if (const auto isbn = canonicalIsbn13(search)) {
            any.emplace_back("EXISTS(SELECT 1 FROM book_local_state s WHERE s.uuid=b.uuid AND s.canonical_isbn=?)");
            values.emplace_back(*isbn);
        }
        conditions.push_back("(" + joined(any, " OR ") + ")");
    }
}

void ShelfStatementBuilder::fieldConditions()
{
    if (!author.isEmpty()) {
        conditions.push_back(contains("b.authors"));
        values.emplace_back(author);
    }
    if (!genre.isEmpty()) {
        conditions.push_back(contains("b.categories"));
        values.emplace_back(genre);
    }

    if (!query.statuses().isEmpty()) {
        std::string marks;
        for (ReadingStatus status : query.statuses()) {
            if (!marks.empty())
                marks += ",";
            marks += "?";
            values.emplace_back(qint64(enumIndex(status)));
        }
        conditions.push_back("b.status IN (" + marks + ")");
    }
}

void ShelfStatementBuilder::ownershipConditions()
{
    if (query.loaned()) {
        conditions.emplace_back("b.ownership_state=?");
        values.emplace_back(qint64(enumIndex(OwnershipState::loaned)));
        out.memory.ownership = {qint64(enumIndex(OwnershipState::loaned))};
    } else if (query.includeLoaned() && query.list() == BookList::library) {
        conditions.emplace_back("b.ownership_state IN (?,?)");
        values.emplace_back(qint64(enumIndex(OwnershipState::active)));
        values.emplace_back(qint64(enumIndex(OwnershipState::loaned)));
        out.memory.ownership = {qint64(enumIndex(OwnershipState::active)), qint64(enumIndex(OwnershipState::loaned))};
    } else {
        conditions.emplace_back("b.ownership_state=?");
        values.emplace_back(qint64(enumIndex(OwnershipState::active)));
        out.memory.ownership = {qint64(enumIndex(OwnershipState::active))};
    }

    if (query.unrated())
        conditions.emplace_back("(b.rating IS NULL OR b.rating<=0)");
}

void ShelfStatementBuilder::recordConditions()
{
    const auto keyed = [&](const char *path, const char *column, const QString &value) {
        if (value.isEmpty())
            return;
        if (facts) {
            conditions.push_back(std::string("b.id IN (SELECT id FROM book_shelf_facts WHERE ") + column +
                                 "=lower(?))");
        } else {
            conditions.push_back(extensionEquals(path));
            values.emplace_back(trimChars);
        }
        values.emplace_back(value);
    };
    keyed("$.shelfName", "shelf_key", shelfName);
    keyed("$.physicalLocation", "location_key", location);
    if (!tag.isEmpty()) {
        if (facts) {
            conditions.emplace_back("b.id IN (SELECT id FROM book_shelf_tags WHERE key=lower(?))");
        } else {
            conditions.emplace_back("EXISTS(SELECT 1 FROM json_each(COALESCE(e.record,'{}'),'$.tags') t "
                                    "WHERE lower(trim(t.value,?))=lower(?))");
            values.emplace_back(trimChars);
        }
        values.emplace_back(tag);
    }

    if (query.noCover()) {
        conditions.push_back(std::string("COALESCE(b.cover_url,'')='' AND COALESCE(b.local_cover_path,'')='' AND ") +
                             (facts ? "(SELECT remote_cover FROM book_shelf_facts f WHERE f.id=b.id)=0"
                                    : "json_extract(COALESCE(e.record,'{}'),'$.remoteCover') IS NULL"));
    }
}

void ShelfStatementBuilder::memoryForm()
{
    // The search reads the copies' texts, not the facts.
    out.readsFacts =
        facts && (!shelfName.isEmpty() || !location.isEmpty() || !tag.isEmpty() || query.noCover() || query.unvalued());
    if (!out.memory.text.isEmpty()) {
        out.memory.countFromCopies = author.isEmpty() && genre.isEmpty() && shelfName.isEmpty() &&
                                     location.isEmpty() && tag.isEmpty() && !query.noCover() && !query.unvalued();
        out.memory.list = qint64(enumIndex(query.list()));
        for (ReadingStatus status : query.statuses())
            out.memory.statuses.push_back(qint64(enumIndex(status)));
        out.memory.unrated = query.unrated();
    }
}

void ShelfStatementBuilder::sortOrder()
{
    if (query.sort() == QLatin1String("titleAsc")) {
        out.sortKey = "b.title";
        out.sortCollate = " COLLATE NOCASE";
        out.sortAscending = true;
    } else if (query.sort() == QLatin1String("authorAsc")) {
        out.sortKey = "b.authors";
        out.sortCollate = " COLLATE NOCASE";
        out.sortAscending = true;
    } else if (query.sort() == QLatin1String("ratingDesc")) {
        out.sortKey = "b.rating";
    } else {
        out.sortKey = "b.created_at";
    }
}

void ShelfStatementBuilder::statements()
{
    // book_extensions.uuid is unique, so the LEFT JOIN neither adds nor
    // drops rows; it is left out when no condition reads the record.
    // SQLite keeps an unused join in an aggregate (the count), where it
    // cost one index probe per copy: about 0.2 s of a 100,000-copy count.
    // A record that is no valid JSON counts as absent, as in the facts.
    std::string source = "FROM books b";
    if (direct && readsRecords())
        source += " LEFT JOIN (SELECT uuid,CASE WHEN json_valid(record) THEN record END AS record "
                  "FROM book_extensions) e ON e.uuid=b.uuid";
    if (direct && query.unvalued())
        source += " INNER JOIN valued v ON v.id=b.id";
    const std::string prefix = direct && query.unvalued() ? InventoryValueSql::cte() : std::string();

    const std::string order = out.sortKey + out.sortCollate + (out.sortAscending ? " ASC" : " DESC");

    const std::string where = joined(conditions, " AND ");
    const std::string tail = " ORDER BY " + order + ",b.id ASC LIMIT ? OFFSET ?";
    if (searchCondition.empty()) {
        out.count = prefix + " SELECT COUNT(*) AS total " + source + " WHERE " + where;
        out.select = prefix + " SELECT b.* " + source + " WHERE " + where;
        out.page = out.select + tail;
    } else {
        out.count = "SELECT COUNT(*) AS total " + source + " WHERE " + searchCondition + " AND " + where;
        // CROSS JOIN keeps the matches the outer loop: each is one lookup
        // of its copy by id.
        const std::string fromMatches = "FROM temp.shelf_matches m CROSS JOIN books b ON b.id=m.id";
        out.countFromMatches = "SELECT COUNT(*) AS total " + fromMatches + " WHERE " + where;
        // The copy index holds id, list, ownership, status and rating of
        // the copies not deleted; the facts' conditions read only the id.
        if (author.isEmpty() && genre.isEmpty() && !query.noCover())
            out.countFromCopyIndex = "SELECT COUNT(*) AS total FROM temp.shelf_matches m CROSS JOIN books b "
                                     "INDEXED BY " + std::string(ShelfQueryService::kCopyIndex) + " ON b.id=m.id WHERE " + where;
        out.selectFromMatches = "SELECT b.* " + fromMatches + " WHERE " + where;
        out.pageFromMatches = out.selectFromMatches + tail;
        out.select = "SELECT b.* " + source + " WHERE " + searchCondition + " AND " + where;
        out.page = out.select + tail;
        out.memory.select = "SELECT b.* " + source + " WHERE " + ShelfSearch::kMatchFunction + "(b.id) AND " + where;
        out.memory.page = out.memory.select + tail;
    }
}

} // namespace

ShelfQueryService::Statements ShelfQueryService::build(const ShelfQuery &query, Evaluation evaluation)
{
    if (query.offset() < 0)
        throw ArgumentError(QStringLiteral("Invalid shelf page."));
    ShelfStatementBuilder build(query, evaluation);
    build.listConditions();
    build.searchConditions();
    build.fieldConditions();
    build.ownershipConditions();
    build.recordConditions();
    build.memoryForm();
    build.sortOrder();
    build.statements();
    return std::move(build.out);
}


namespace {

// Totals and page edges kept per database at most; past these the memory
// starts over (a shelf asks for a few queries at a time).
constexpr std::size_t kMaxQueries = 64;
constexpr std::size_t kMaxPagesPerQuery = 32;

// An unambiguous text of the values, for the memory's keys.
void appendKey(std::string &out, const std::vector<SqlValue> &values)
{
    for (const SqlValue &v : values) {
        out += char('0' + v.index());
        QByteArray bytes;
        if (const auto *i = std::get_if<qint64>(&v))
            bytes = QByteArray::number(*i);
        else if (const auto *d = std::get_if<double>(&v))
            bytes = QByteArray::number(*d, 'g', 17);
        else if (const auto *t = std::get_if<QString>(&v))
            bytes = t->toUtf8();
        else if (const auto *b = std::get_if<QByteArray>(&v))
            bytes = *b;
        out += std::to_string(bytes.size());
        out += ':';
        out.append(bytes.constData(), std::size_t(bytes.size()));
    }
}

// `select` with other result columns than b.*.
std::string withColumns(const std::string &select, const char *columns)
{
    static const std::string all = "SELECT b.* ";
    const std::size_t at = select.find(all);
    return select.substr(0, at) + "SELECT " + columns + " " + select.substr(at + all.size());
}

// One stretch of the order that a walk from a known row reads: the rows
// tied with it on the sort key and beyond it on the id, or those strictly
// beyond it on the key, or (descending) the copies without a key, which
// come last.
struct Stretch {
    std::string condition;
    std::vector<SqlValue> values;
    std::string order;
};

// The stretches after the row (key, id) in the order "key ascending or
// descending, then id ascending or descending", in that order. NULL keys
// sort first ascending and last descending, as SQLite orders them.
std::vector<Stretch> stretchesAfter(const ShelfQueryService::Statements &st, bool keyAscending, bool idAscending,
                                    const SqlValue &key, qint64 id)
{
    const std::string column = st.sortKey + st.sortCollate;
    const std::string byId = std::string("b.id ") + (idAscending ? "ASC" : "DESC");
    const std::string byKey = column + (keyAscending ? " ASC," : " DESC,") + byId;
    std::vector<Stretch> out;
    out.push_back({column + " IS ? AND b.id" + (idAscending ? ">?" : "<?"), {key, id}, byId});
    if (keyAscending) {
        if (isSqlNull(key))
            out.push_back({column + " IS NOT NULL", {}, byKey});
        else
            out.push_back({column + ">?", {key}, byKey});
    } else if (!isSqlNull(key)) {
        out.push_back({column + "<?", {key}, byKey});
        out.push_back({st.sortKey + " IS NULL", {}, byId});
    }
    return out;
}

std::vector<SqlValue> concat(std::vector<SqlValue> a, const std::vector<SqlValue> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `need` rows after skipping `skip`, walking the stretches in order.
QList<Book> walkStretches(Connection &c, const std::string &select, const std::vector<SqlValue> &values,
                          const std::vector<Stretch> &stretches, qint64 skip, qint64 need)
{
    QList<Book> out;
    for (const Stretch &stretch : stretches) {
        if (need <= 0)
            break;
        const std::string from = select + " AND " + stretch.condition;
        const std::vector<SqlValue> bound = concat(values, stretch.values);
        if (skip > 0) {
            // Rows of this stretch up to the number still to pass over: the
            // page starts in it only when it has that many.
            std::vector<SqlValue> counted = bound;
            counted.emplace_back(skip);
            Statement s = c.queryValues("SELECT COUNT(*) FROM (" + withColumns(from, "1") + " LIMIT ?)", counted);
            const qint64 here = s.step() ? s.int64(0) : 0;
            if (here < skip) {
                skip -= here;
                continue;
            }
        }
        std::vector<SqlValue> paged = bound;
        paged.emplace_back(need);
        paged.emplace_back(skip);
        Statement rows = c.queryValues(from + " ORDER BY " + stretch.order + " LIMIT ? OFFSET ?", paged);
        const QList<Book> got = BooksTable::readAll(rows);
        skip = 0;
        need -= got.size();
        out.append(got);
    }
    return out;
}

// The connection's match table, made if need be, with no rows.
void emptyMatches(Connection &c)
{
    c.exec("CREATE TEMP TABLE IF NOT EXISTS shelf_matches(id INTEGER PRIMARY KEY)");
    c.exec("DELETE FROM temp.shelf_matches");
}

void fillMatches(Connection &c, const std::vector<qint64> &ids)
{
    emptyMatches(c);
    Statement insert = c.prepare("INSERT INTO temp.shelf_matches(id) VALUES(?)");
    for (qint64 id : ids) {
        insert.bind(1, SqlValue(id));
        insert.run();
        insert.reset();
    }
}

bool onShelf(const ShelfSearch::Copy &copy, const ShelfQueryService::Statements::MemorySearch &m)
{
    const auto in = [](const std::vector<qint64> &set, qint64 v) {
        return std::find(set.begin(), set.end(), v) != set.end();
    };
    return copy.live && copy.list == m.list && in(m.ownership, copy.ownership) &&
           (m.statuses.empty() || in(m.statuses, copy.status)) && (!m.unrated || copy.unrated);
}

// One page() in its transaction, in its steps: the matches of a search,
// the total, the way to the page's first row, the rows, and what the
// memory keeps of them.
class PageRun {
public:
    using Walk = ShelfQueryService::Walk;
    using PageMemory = ShelfQueryService::PageMemory;
    using Statements = ShelfQueryService::Statements;
    static constexpr qint64 kPageRows = ShelfQueryService::kPageRows;

    PageRun(Connection &c, const Statements &st, qint64 nowMs, PageMemory *memory, bool inMemory)
        : c(c), st(st), nowMs(nowMs), memory(memory), inMemory(inMemory)
    {
    }

    ShelfPage run()
    {
        if (memory) {
            // Anything written since (by this connection: its count of
            // changed rows moved; by another: the data version did), and
            // the memory may be wrong: it starts over.
            dataVersion = c.queryInt64("PRAGMA data_version").value_or(0);
            if (!memory->inStepWith(c, dataVersion))
                memory->forget();
        }
        if (st.readsFacts)
            ShelfFacts::refresh(c);
        if (inMemory)
            matchFromMemory();
        else if (!st.matchSteps.empty())
            matchBySql();
        values = st.countValues(nowMs);
        count();
        const qint64 offset = st.offset;
        const qint64 rows = offset < *total ? std::min<qint64>(kPageRows, *total - offset) : 0;
        QList<Book> books;
        if (rows > 0 && !memory) {
            books = offsetPage();
        } else if (rows > 0) {
            chooseWalk(rows);
            books = walkTo(rows);
            remember(books);
        }
        if (memory)
            keepTotal();
        return ShelfPage(std::move(books), *total, offset);
    }

private:
    Connection &c;
    const Statements &st;
    const qint64 nowMs;
    PageMemory *const memory;
    const bool inMemory;

    qint64 dataVersion = 0;
    const std::string *countSql = &st.count;
    const std::string *pageSql = &st.page;
    const std::string *select = &st.select;
    std::vector<SqlValue> values;
    std::optional<qint64> total;
    std::string countKey, pagesKey;
    PageMemory::Pages *pages = nullptr;
    const PageMemory::Served *from = nullptr;
    Walk walk;

    // Few matches in temp.shelf_matches: visit them, one lookup each.
    // Many: walk the shelf in its index and test membership, which for the
    // page stops after a hundred rows.
    void chooseFromMatches(qint64 matches)
    {
        if (!st.countFromCopyIndex.empty() && matches <= ShelfQueryService::kCountFromCopyIndexUpTo &&
            c.queryInt64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name=?)",
                         QString::fromLatin1(ShelfQueryService::kCopyIndex))
                .value_or(0))
            countSql = &st.countFromCopyIndex;
        else if (matches <= ShelfQueryService::kCountFromMatchesUpTo)
            countSql = &st.countFromMatches;
        if (matches <= ShelfQueryService::kPageFromMatchesUpTo) {
            pageSql = &st.pageFromMatches;
            select = &st.selectFromMatches;
        }
    }

    // A search answered from the texts in memory (and the copies of the
    // edition it names).
    void matchFromMemory()
    {
        const auto &m = st.memory;
        std::vector<qint64> edition;
        if (!m.isbn.isEmpty()) {
            Statement s = c.query("SELECT id FROM books WHERE uuid IN "
                                  "(SELECT uuid FROM book_local_state WHERE canonical_isbn=?)",
                                  m.isbn);
            while (s.step())
                edition.push_back(s.int64(0));
        }
        const std::vector<ShelfSearch::Copy> &found = ShelfSearch::find(c, m.text, edition);
        // Kept by the worker's thread from one search to the next.
        thread_local std::vector<qint64> ids;
        ids.clear();
        for (const auto &copy : found)
            if (!m.countFromCopies || onShelf(copy, m))
                ids.push_back(copy.id);
        const qint64 matches = qint64(ids.size());
        // Counted in memory, with no statement run.
        if (m.countFromCopies)
            total = matches;
        if (m.countFromCopies && matches > ShelfQueryService::kPageFromMatchesUpTo) {
            // Many: the shelf walked in its order stops after the page.
            ShelfSearch::setMatches(c, ids);
            pageSql = &m.page;
            select = &m.select;
        } else {
            fillMatches(c, ids);
            chooseFromMatches(matches);
        }
    }

    // A search inside a caller's transaction: its statements fill the matches.
    void matchBySql()
    {
        emptyMatches(c);
        for (const auto &step : st.matchSteps)
            c.executeValues(step.sql, step.values);
        chooseFromMatches(c.queryInt64("SELECT COUNT(*) FROM temp.shelf_matches").value_or(0));
    }

    // The total: the count runs once per query until something is written.
    void count()
    {
        if (memory) {
            countKey = st.count;
            countKey += '\0';
            appendKey(countKey, values);
            for (const auto &step : st.matchSteps) {
                countKey += '\0';
                countKey += step.sql;
                appendKey(countKey, step.values);
            }
            if (auto found = memory->totals.find(countKey); !total && found != memory->totals.end())
                total = found->second;
        }
        if (!total) {
            Statement count = c.queryValues(*countSql, values);
            total = count.step() ? count.int64(0) : 0;
            walk.counted = true;
        }
    }

    QList<Book> offsetPage()
    {
        walk.path = Walk::Path::offset;
        walk.skipped = st.offset;
        Statement page = c.queryValues(*pageSql, st.pageValues(nowMs));
        return BooksTable::readAll(page);
    }

    // The walk that passes the fewest rows before the page's first one.
    // Each is kept for a case the shelf's figures need:
    //  - offset: the first pages, where nothing is nearer;
    //  - fromEnd: the last pages before any anchor is noted (a jump to the
    //    end of a large shelf would otherwise walk all of it);
    //  - afterPage / beforePage: the next and the previous page, the change
    //    users make most, which walk past nothing (without beforePage, the
    //    page before one reached by a far jump walks up to kAnchorEvery - 1
    //    rows from an anchor, and near the start up to kAnchorsFrom rows,
    //    which a million-copy shelf's next-and-previous cannot spare);
    //  - anchor: a far jump (the pager's jump dialog, a page reopened far
    //    into a large shelf), within kAnchorEvery rows of its page.
    void chooseWalk(qint64 rows)
    {
        const qint64 offset = st.offset;
        pagesKey = countKey + '\0' + *pageSql;
        if (auto found = memory->pages.find(pagesKey); found != memory->pages.end())
            pages = &found->second;
        walk.path = Walk::Path::offset;
        walk.skipped = offset;
        const qint64 fromEnd = *total - offset - rows;
        if (fromEnd < walk.skipped) {
            walk.path = Walk::Path::fromEnd;
            walk.skipped = fromEnd;
        }
        if (pages) {
            for (const auto &[at, served] : pages->byOffset) {
                if (at + served.rows <= offset && offset - (at + served.rows) < walk.skipped) {
                    walk.path = Walk::Path::afterPage;
                    walk.skipped = offset - (at + served.rows);
                    from = &served;
                } else if (offset + rows <= at && at - (offset + rows) < walk.skipped) {
                    walk.path = Walk::Path::beforePage;
                    walk.skipped = at - (offset + rows);
                    from = &served;
                }
            }
        }
        // A far jump: from the row just before its stretch of kAnchorEvery
        // rows, once the query's anchors are noted.
        constexpr qint64 every = ShelfQueryService::kAnchorEvery;
        if (walk.skipped > ShelfQueryService::kAnchorsFrom || (pages && pages->anchors && walk.skipped >= every)) {
            if (!pages)
                pages = &memory->pages[pagesKey];
            if (!pages->anchors)
                noteAnchors();
            const qint64 stretch = offset / every;
            if (stretch > 0 && qsizetype(stretch) <= qsizetype(pages->anchors->size()) &&
                offset - stretch * every < walk.skipped) {
                walk.path = Walk::Path::anchor;
                walk.skipped = offset - stretch * every;
            }
        }
    }

    // One walk over all the query's rows, keeping the key of every
    // kAnchorEvery-th.
    void noteAnchors()
    {
        std::vector<PageMemory::Edge> anchors;
        const std::string order =
            st.sortKey + st.sortCollate + (st.sortAscending ? " ASC" : " DESC") + ",b.id ASC";
        const std::string columns = st.sortKey + ",b.id";
        Statement all = c.queryValues(withColumns(*select, columns.c_str()) + " ORDER BY " + order, values);
        for (qint64 at = 1; all.step(); ++at) {
            if (at % ShelfQueryService::kAnchorEvery == 0)
                anchors.push_back({all.value(0), all.int64(1)});
        }
        pages->anchors = std::move(anchors);
    }

    QList<Book> walkTo(qint64 rows)
    {
        const qint64 offset = st.offset;
        QList<Book> books;
        switch (walk.path) {
        case Walk::Path::offset: {
            Statement page = c.queryValues(*pageSql, st.pageValues(nowMs));
            books = BooksTable::readAll(page);
            break;
        }
        case Walk::Path::fromEnd: {
            // The same order backwards, so the page is the rows after the
            // ones past it, read in reverse.
            const std::string reversed =
                st.sortKey + st.sortCollate + (st.sortAscending ? " DESC" : " ASC") + ",b.id DESC";
            std::vector<SqlValue> bound = values;
            bound.emplace_back(rows);
            bound.emplace_back(walk.skipped);
            Statement page = c.queryValues(*select + " ORDER BY " + reversed + " LIMIT ? OFFSET ?", bound);
            books = BooksTable::readAll(page);
            std::reverse(books.begin(), books.end());
            break;
        }
        case Walk::Path::afterPage:
            books = walkStretches(c, *select, values,
                                  stretchesAfter(st, st.sortAscending, true, from->last.key, from->last.id),
                                  walk.skipped, rows);
            break;
        case Walk::Path::beforePage:
            books = walkStretches(c, *select, values,
                                  stretchesAfter(st, !st.sortAscending, false, from->first.key, from->first.id),
                                  walk.skipped, rows);
            std::reverse(books.begin(), books.end());
            break;
        case Walk::Path::anchor: {
            const PageMemory::Edge &anchor =
                (*pages->anchors)[std::size_t(offset / ShelfQueryService::kAnchorEvery - 1)];
            books = walkStretches(c, *select, values,
                                  stretchesAfter(st, st.sortAscending, true, anchor.key, anchor.id), walk.skipped,
                                  rows);
            break;
        }
        case Walk::Path::none:
            break;
        }
        return books;
    }

    // The page's edges, for the pages next to it.
    void remember(const QList<Book> &books)
    {
        if (books.isEmpty())
            return;
        if (memory->pages.size() >= kMaxQueries && !pages)
            memory->pages.clear();
        PageMemory::Pages &kept = memory->pages[pagesKey];
        if (kept.byOffset.size() >= kMaxPagesPerQuery)
            kept.byOffset.clear();
        const std::string keySql = "SELECT " + st.sortKey + " FROM books b WHERE b.id=?";
        const auto edge = [&](qint64 id) {
            Statement s = c.query(keySql, id);
            return PageMemory::Edge{s.step() ? s.value(0) : SqlValue(), id};
        };
        kept.byOffset[st.offset] = {edge(books.first().id), edge(books.last().id), qint64(books.size())};
    }

    void keepTotal()
    {
        if (walk.counted) {
            if (memory->totals.size() >= kMaxQueries)
                memory->totals.clear();
            memory->totals[countKey] = *total;
        }
        // Brought up to date with everything this job wrote itself (the
        // facts, the matches).
        memory->handle = c.handle();
        memory->changes = sqlite3_total_changes64(c.handle());
        memory->dataVersion = dataVersion;
        memory->last = walk;
    }
};

} // namespace

ShelfPage ShelfQueryService::page(Connection &c, const Statements &statements, qint64 nowMs, PageMemory *memory)
{
    const bool outermost = !c.inTransaction();
    // A page inside someone else's transaction may see writes that are
    // rolled back later, and a total that depends on the time holds only
    // for that moment: neither is learnt from or answered from memory.
    std::unique_lock<std::mutex> held;
    if (memory && outermost && !statements.needsTime)
        held = std::unique_lock<std::mutex>(memory->lock);
    else
        memory = nullptr;
    // The texts in memory take in what this transaction reads; one inside
    // a caller's, which may yet roll back, reads the texts by SQL instead.
    const bool inMemory = outermost && !statements.memory.text.isEmpty();
    std::optional<ShelfPage> out;
    try {
        out.emplace(c.transaction([&] { return PageRun(c, statements, nowMs, memory, inMemory).run(); }));
    } catch (...) {
        // What the texts took in may have been rolled back.
        if (inMemory)
            ShelfSearch::forget(c);
        throw;
    }
    // The facts' refresh ran inside this transaction: its page cache is let
    // go only now.
    if (outermost && statements.readsFacts)
        ShelfFacts::handBackMemory();
    return std::move(*out);
}

ShelfQueryService::Walk ShelfQueryService::lastWalk(const PageMemory &memory)
{
    return memory.last;
}

std::shared_ptr<ShelfQueryService::PageMemory> ShelfQueryService::memoryOf(AppDatabase &database)
{
    return database.kept<PageMemory>();
}

WatchStream<ShelfPage> ShelfQueryService::watch(const ShelfQuery &query)
{
    Statements statements = build(query);
    // Searches and filters find the facts current, or nearly, instead of
    // working out a whole library's at once (seconds for 100,000 copies).
    BackgroundFactsRefresh::postpone(*m_db);
    return m_db->watch<ShelfPage>({QStringLiteral("books")},
                                  [statements = std::move(statements), memory = memoryOf(*m_db)](Connection &c) {
                                      return page(c, statements, QDateTime::currentMSecsSinceEpoch(),
                                                  memory.get());
                                  });
}

} // namespace veltrane
