#include "data/books/shelf_facts.h"

#include "data/db/connection.h"
#include "data/db/schema.h"
#include "data/books/inventory_value_sql.h"
#include "data/models/isbn.h"
#include "util/crypto.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/worker_runner.h"

#include <QByteArray>

#include <sched.h>
#include <sqlite3.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRANE_SEARCH_AVX2 1
#endif

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane {

namespace {

constexpr const char *kHashMark = "@definition@";

// Every object of ours, by name, with the text SQLite keeps for it.
struct Definition {
    std::map<std::string, std::string> objects;
    std::string refreshTags;
    std::string refreshFacts;
};

// The copies one refresh works out, taken from the stale ones first.
constexpr const char *kRefreshedIds = "b.id IN temp.shelf_refresh";

// An extension record that is no valid JSON counts as none.
constexpr const char *kRecord = "COALESCE(CASE WHEN json_valid(e.record) THEN e.record END,'{}')";

std::string lowered(const std::string &expression)
{
    return "lower(COALESCE(" + expression + ",''))";
}

std::string extensionValue(const char *path)
{
    return std::string("json_extract(") + kRecord + ",'" + path + "')";
}

std::string haystack()
{
    // The separator before, between and after the fields: a search text
    // without it can only match inside one field, as a field-by-field search
    // does.
    const std::string sep = "char(31)";
    std::string out = sep;
    for (const char *column : {"b.title", "b.authors", "b.isbn", "b.series", "b.categories"})
        out += "||" + lowered(column) + "||" + sep;
    out += "||" + lowered(extensionValue("$.shelfName")) + "||" + sep;
    out += "||" + lowered(extensionValue("$.physicalLocation")) + "||" + sep;
    out += std::string("||COALESCE((SELECT group_concat(lower(t.value),char(31)) FROM json_each(") + kRecord +
           ",'$.tags') t),'')||" + sep;
    return out;
}

// The trim of the filters; ?1 is the trimmed character set.
std::string key(const char *path)
{
    return "lower(trim(COALESCE(" + extensionValue(path) + ",''),?1))";
}

std::string staleWhenCopyWritten(const char *table, const char *event, const char *uuids)
{
    return std::string("CREATE TRIGGER book_shelf_facts_") + table + "_" + event + " AFTER " + event + " ON " +
           table + " BEGIN UPDATE book_shelf_facts SET stale=1 WHERE id IN (SELECT id FROM books WHERE uuid IN (" +
           uuids + ")); END";
}

Definition buildDefinition(int isbnVersion)
{
    Definition d;
    auto &o = d.objects;
    o["book_shelf_facts"] = std::string("CREATE TABLE book_shelf_facts (/* ") + kHashMark +
                            " */ id INTEGER PRIMARY KEY, stale INTEGER NOT NULL DEFAULT 1, "
                            "shelf_key TEXT, location_key TEXT, remote_cover INTEGER, manual_minor INTEGER, "
                            "auto_minor INTEGER, auto_expires INTEGER)";
    o["book_shelf_facts_stale"] = "CREATE INDEX book_shelf_facts_stale ON book_shelf_facts(id) WHERE stale=1";
    o["book_shelf_facts_shelf"] = "CREATE INDEX book_shelf_facts_shelf ON book_shelf_facts(shelf_key)";
    o["book_shelf_facts_location"] = "CREATE INDEX book_shelf_facts_location ON book_shelf_facts(location_key)";
    o["book_shelf_facts_unvalued"] = "CREATE INDEX book_shelf_facts_unvalued ON book_shelf_facts(id, auto_minor, "
                                     "auto_expires) WHERE manual_minor IS NULL";
    o["book_shelf_tags"] = "CREATE TABLE book_shelf_tags (id INTEGER NOT NULL, key TEXT NOT NULL)";
    o["book_shelf_tags_key"] = "CREATE INDEX book_shelf_tags_key ON book_shelf_tags(key, id)";
    o["book_shelf_tags_id"] = "CREATE INDEX book_shelf_tags_id ON book_shelf_tags(id)";

    o["book_shelf_facts_books_insert"] = "CREATE TRIGGER book_shelf_facts_books_insert AFTER INSERT ON books "
                                         "BEGIN INSERT OR REPLACE INTO book_shelf_facts(id) VALUES(NEW.id); END";
    o["book_shelf_facts_books_update"] =
        "CREATE TRIGGER book_shelf_facts_books_update AFTER UPDATE OF id, uuid, title, authors, isbn, series, "
        "categories, estimated_value ON books BEGIN "
        "DELETE FROM book_shelf_facts WHERE id=OLD.id AND OLD.id<>NEW.id; "
        "INSERT OR REPLACE INTO book_shelf_facts(id) VALUES(NEW.id); END";
    o["book_shelf_facts_books_delete"] = "CREATE TRIGGER book_shelf_facts_books_delete AFTER DELETE ON books BEGIN "
                                         "DELETE FROM book_shelf_facts WHERE id=OLD.id; "
                                         "DELETE FROM book_shelf_tags WHERE id=OLD.id; END";
    for (const char *table : {"book_extensions", "server_book_shadows"}) {
        o[std::string("book_shelf_facts_") + table + "_INSERT"] = staleWhenCopyWritten(table, "INSERT", "NEW.uuid");
        o[std::string("book_shelf_facts_") + table + "_UPDATE"] =
            staleWhenCopyWritten(table, "UPDATE", "OLD.uuid,NEW.uuid");
        o[std::string("book_shelf_facts_") + table + "_DELETE"] = staleWhenCopyWritten(table, "DELETE", "OLD.uuid");
    }

    d.refreshTags = std::string("INSERT INTO book_shelf_tags(id,key) SELECT b.id,lower(trim(t.value,?1)) "
                                "FROM books b JOIN book_extensions e ON e.uuid=b.uuid, json_each(") +
                    kRecord + ",'$.tags') t WHERE " + kRefreshedIds + " AND t.value IS NOT NULL";
    // Driven from values_raw (one row per stale copy) with books looked up
    // by id: joined the other way round, the unindexed values_raw would be
    // scanned once per copy.
    d.refreshFacts = InventoryValueSql::pipeline(kRefreshedIds, true) +
                     "\nINSERT OR REPLACE INTO book_shelf_facts(id,stale,shelf_key,location_key,"
                     "remote_cover,manual_minor,auto_minor,auto_expires) SELECT b.id,0," + key("$.shelfName") + "," + key("$.physicalLocation") + "," +
                     extensionValue("$.remoteCover") + " IS NOT NULL,v.manual,v.automatic,v.expiry FROM (SELECT id," +
                     InventoryValueSql::manualMinor() + " AS manual," + InventoryValueSql::automaticMinor() +
                     " AS automatic," + InventoryValueSql::automaticExpiry() +
                     " AS expiry FROM values_raw) v JOIN books b ON b.id=v.id "
                     "LEFT JOIN book_extensions e ON e.uuid=b.uuid";

    // The table's text carries a digest of everything that decides the
    // facts, so a file made under another definition is made again. The
    // canonical ISBNs come from application code, which the SQL text does
    // not show: its version stands for it.
    QByteArray all = trimCharacters().toUtf8();
    all += "\nveltrane_isbn13 " + QByteArray::number(isbnVersion) + "\n";
    for (const auto &[name, sql] : o)
        all += QByteArray::fromStdString(name + "\n" + sql + "\n");
    all += QByteArray::fromStdString(d.refreshTags + "\n" + d.refreshFacts);
    std::string &table = o["book_shelf_facts"];
    table.replace(table.find(kHashMark), std::string(kHashMark).size(),
                  "definition " + sha256Hex(all).left(16).toStdString());
    return d;
}

const Definition &definition()
{
    static const Definition d = buildDefinition(kCanonicalIsbn13Version);
    return d;
}

// True when the file holds exactly our objects.
bool defined(Connection &c)
{
    std::map<std::string, std::string> found;
    Statement s = c.query("SELECT name, sql FROM sqlite_master WHERE name LIKE 'book\\_shelf\\_%' ESCAPE '\\'");
    while (s.step())
        found[s.utf8(0)] = s.isNull(1) ? std::string() : s.utf8(1);
    return found == definition().objects;
}

void define(Connection &c)
{
    std::vector<std::pair<std::string, std::string>> existing;
    {
        Statement s = c.query("SELECT type, name FROM sqlite_master WHERE name LIKE 'book\\_shelf\\_%' ESCAPE '\\' "
                              "AND type IN ('table', 'trigger')");
        while (s.step())
            existing.emplace_back(s.utf8(0), s.utf8(1));
    }
    // Dropping a table drops its indexes; triggers go by name.
    for (const auto &[type, name] : existing)
        c.exec((type == "table" ? "DROP TABLE IF EXISTS \"" : "DROP TRIGGER IF EXISTS \"") + name + "\"");
    const auto &objects = definition().objects;
    // Tables before the indexes and triggers that name them.
    for (const char *table : {"book_shelf_facts", "book_shelf_tags"})
        c.exec(objects.at(table));
    // Every copy stale, before the indexes: building them over the filled
    // table is a quarter of the time of filling it under them.
    c.exec("INSERT INTO book_shelf_facts(id) SELECT id FROM books");
    for (const auto &[name, sql] : objects)
        if (name != "book_shelf_facts" && name != "book_shelf_tags")
            c.exec(sql);
}

// Set on the worker's thread when a refresh there enlarged the page cache
// and the memory has not been handed back yet (a connection belongs to one
// thread).
thread_local bool t_memoryToHandBack = false;

} // namespace

bool ShelfFacts::refresh(Connection &c, qint64 limit)
{
    const bool outermost = !c.inTransaction();
    const bool more = c.transaction([&] {
        if (!defined(c))
            define(c);
        if (!c.queryInt64("SELECT EXISTS(SELECT 1 FROM book_shelf_facts WHERE stale=1)").value_or(0))
            return false;
        c.exec("CREATE TEMP TABLE IF NOT EXISTS shelf_refresh(id INTEGER PRIMARY KEY)");
        c.exec("DELETE FROM temp.shelf_refresh");
        c.execute("INSERT INTO temp.shelf_refresh(id) SELECT id FROM book_shelf_facts WHERE stale=1 LIMIT ?",
                  limit > 0 ? limit : qint64(-1));
        // A large refresh reads the copies' records by identity all over
        // the file; a bigger page cache for its length halves that.
        // handBackMemory() returns the pages freed at commit.
        std::optional<ScopedCacheSize> cache;
        if (c.queryInt64("SELECT COUNT(*) FROM temp.shelf_refresh").value_or(0) > 5000) {
            cache.emplace(c, 65536);
            t_memoryToHandBack = true;
        }
        // A copy can vanish without its delete trigger (a REPLACE that removes
        // the row holding the uuid); its facts go, or it would stay stale
        // for good.
        c.exec("DELETE FROM book_shelf_facts WHERE id IN temp.shelf_refresh AND id NOT IN (SELECT id FROM books)");
        const QString &trim = trimCharacters();
        c.exec("DELETE FROM book_shelf_tags WHERE id IN temp.shelf_refresh");
        c.execute(definition().refreshTags, trim);
        c.execute(definition().refreshFacts, trim);
        cache.reset();
        return c.queryInt64("SELECT EXISTS(SELECT 1 FROM book_shelf_facts WHERE stale=1)").value_or(0) != 0;
    });
    if (outermost)
        handBackMemory();
    return more;
}

void ShelfFacts::handBackMemory()
{
    if (!std::exchange(t_memoryToHandBack, false))
        return;
    // The freed pages stay mapped in the allocator's arena, tens of MB
    // after a whole library's refresh, unless they are trimmed (a few ms).
    handBackFreedMemory();
}

std::string ShelfFacts::definitionText(int isbnVersion)
{
    return buildDefinition(isbnVersion).objects.at("book_shelf_facts");
}

bool ShelfFacts::current(Connection &c)
{
    return c.queryInt64("SELECT NOT EXISTS(SELECT 1 FROM book_shelf_facts WHERE stale=1)").value_or(0) != 0;
}

// --- ShelfSearch -----------------------------------------------------------

namespace {

// The columns the count tests and the search text, of the copies `where`
// selects (its parameters follow).
std::string searchColumns(const std::string &from, const std::string &where)
{
    const auto small = [](const char *column) {
        return std::string("CASE WHEN typeof(") + column + ")='integer' AND " + column + " BETWEEN -127 AND 127 THEN " +
               column + " END";
    };
    return "SELECT b.id,COALESCE(b.deleted=0,0),COALESCE(b.rating IS NULL OR b.rating<=0,0)," + small("b.list") +
           "," + small("b.ownership_state") + "," + small("b.status") + "," + haystack() + " " + from +
           " LEFT JOIN book_extensions e ON e.uuid=b.uuid WHERE " + where;
}

// Appends `text` lower-cased as SQLite's built-in lower() does: A to Z only.
void appendLowered(std::string &out, std::string_view text)
{
    const std::size_t at = out.size();
    out.append(text);
    for (std::size_t i = at; i < out.size(); ++i) {
        const char ch = out[i];
        if (ch >= 'A' && ch <= 'Z')
            out[i] = char(ch + ('a' - 'A'));
    }
}

// The part of the search text that comes from a copy's extension record
// (named shelf, location and tags), by the same expressions, for the record
// of rowid ?1.
const std::string &extensionPartSql()
{
    static const std::string sql = [] {
        const std::string sep = "char(31)";
        return "SELECT " + lowered(extensionValue("$.shelfName")) + "||" + sep + "||" +
               lowered(extensionValue("$.physicalLocation")) + "||" + sep +
               std::string("||COALESCE((SELECT group_concat(lower(t.value),char(31)) FROM json_each(") + kRecord +
               ",'$.tags') t),'') FROM book_extensions e WHERE e.rowid=?";
    }();
    return sql;
}

// That part read straight from the record's JSON text, for the plain shapes
// nearly every record has: an object whose shelfName and physicalLocation
// are texts or null and whose tags are an array of texts and nulls (or
// null), every text free of escapes and control bytes, none of the three
// keys given twice. Any other shape gives nothing, and SQLite's own
// expression reads that record: its JSON functions parse a record once per
// use, seven times, which made the records most of the texts' reading.
class PlainRecord {
public:
    static std::optional<std::string> part(std::string_view record)
    {
        PlainRecord r(record);
        return r.read();
    }

private:
    explicit PlainRecord(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    static constexpr int kMaxDepth = 64;
    const char *m_at;
    const char *m_end;

    void blanks()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }
    bool take(char ch)
    {
        blanks();
        if (m_at < m_end && *m_at == ch) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool text(std::string_view &out)
    {
        if (!take('"'))
            return false;
        const char *start = m_at;
        for (; m_at < m_end; ++m_at) {
            const auto ch = static_cast<unsigned char>(*m_at);
            if (ch == '"') {
                out = std::string_view(start, std::size_t(m_at - start));
                ++m_at;
                return true;
            }
            if (ch == '\\' || ch < 0x20)
                return false;
        }
        return false;
    }
    bool digits()
    {
        const char *start = m_at;
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        return m_at > start;
    }
    bool number()
    {
        if (m_at < m_end && *m_at == '-')
            ++m_at;
        if (m_at < m_end && *m_at == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (m_at < m_end && *m_at == '.' && (++m_at, !digits()))
            return false;
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (!digits())
                return false;
        }
        return true;
    }
    bool word(std::string_view w)
    {
        if (std::size_t(m_end - m_at) < w.size() || std::string_view(m_at, w.size()) != w)
            return false;
        m_at += w.size();
        return true;
    }
    bool null()
    {
        blanks();
        return word("null");
    }
    // Any value, only checked.
    bool value(int depth)
    {
        blanks();
        if (m_at >= m_end || depth > kMaxDepth)
            return false;
        std::string_view ignored;
        switch (*m_at) {
        case '"': return text(ignored);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        case '[':
            ++m_at;
            if (take(']'))
                return true;
            do {
                if (!value(depth + 1))
                    return false;
            } while (take(','));
            return take(']');
        case '{':
            ++m_at;
            if (take('}'))
                return true;
            do {
                if (!text(ignored) || !take(':') || !value(depth + 1))
                    return false;
            } while (take(','));
            return take('}');
        default: return number();
        }
    }
    // A text or null: the text lower-cased, or nothing for null.
    bool textOrNull(std::string &out)
    {
        if (null())
            return true;
        std::string_view t;
        if (!text(t))
            return false;
        appendLowered(out, t);
        return true;
    }
    bool tags(std::string &out)
    {
        if (null())
            return true;
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        bool first = true;
        do {
            if (null())
                continue; // group_concat passes over nulls
            std::string_view t;
            if (!text(t))
                return false;
            if (!first)
                out += ShelfFacts::kSeparator;
            first = false;
            appendLowered(out, t);
        } while (take(','));
        return take(']');
    }
    std::optional<std::string> read()
    {
        std::string shelf, location, tagText;
        bool seen[3] = {false, false, false};
        if (!take('{'))
            return std::nullopt;
        if (!take('}')) {
            do {
                std::string_view key;
                if (!text(key) || !take(':'))
                    return std::nullopt;
                const int which = key == "shelfName" ? 0 : key == "physicalLocation" ? 1 : key == "tags" ? 2 : -1;
                if (which < 0) {
                    if (!value(1))
                        return std::nullopt;
                    continue;
                }
                if (std::exchange(seen[which], true))
                    return std::nullopt;
                if (!(which == 0 ? textOrNull(shelf) : which == 1 ? textOrNull(location) : tags(tagText)))
                    return std::nullopt;
            } while (take(','));
            if (!take('}'))
                return std::nullopt;
        }
        blanks();
        if (m_at != m_end)
            return std::nullopt;
        return shelf + ShelfFacts::kSeparator + location + ShelfFacts::kSeparator + tagText;
    }
};

// The records in rowid order after ?1, at most ?2 of them.
constexpr const char *kRecordChunkSql =
    "SELECT e.rowid,e.uuid,e.record FROM book_extensions e WHERE e.rowid>? ORDER BY e.rowid LIMIT ?";
constexpr std::string_view kNoRecord = "\x1f\x1f";

// The copies' own columns, of the copies `where` picks in id order: the
// text is put together here, each field lower-cased as SQLite's lower() does
// it (ASCII letters only), which reads a copy several times as fast as the
// joined expression (a lookup of its record by uuid, and the functions, per
// copy).
std::string copiesSql(const char *where)
{
    const auto small = [](const char *column) {
        return std::string("CASE WHEN typeof(") + column + ")='integer' AND " + column +
               " BETWEEN -127 AND 127 THEN " + column + " END";
    };
    return "SELECT b.id,COALESCE(b.deleted=0,0),COALESCE(b.rating IS NULL OR b.rating<=0,0)," + small("b.list") +
           "," + small("b.ownership_state") + "," + small("b.status") +
           ",b.uuid,b.title,b.authors,b.isbn,b.series,b.categories FROM books b WHERE " + where;
}
// After id ?1, at most ?2 of them.
const std::string &chunkSql()
{
    static const std::string sql = copiesSql("b.id>? ORDER BY b.id LIMIT ?");
    return sql;
}
// After id ?1 up to id ?2.
const std::string &stretchSql()
{
    static const std::string sql = copiesSql("b.id>? AND b.id<=? ORDER BY b.id");
    return sql;
}

// Every write that can change a copy's search text or counted columns
// lists the copy with what it now holds (no text: the row is gone), worked
// out as it is written, so that the next search takes in an import's rows
// without reading them again. The ones before an insert or a change of
// identity list the row a REPLACE would remove without its delete trigger.
const std::vector<std::pair<const char *, std::string>> &searchTriggers()
{
    static const std::vector<std::pair<const char *, std::string>> triggers = [] {
        const std::string into = " INSERT OR REPLACE INTO shelf_search_changes(id,live,unrated,list,ownership,"
                                 "status,text) ";
        const auto gone = [&](const std::string &rest) { return into + "SELECT id,0,0,NULL,NULL,NULL,NULL " + rest + ";"; };
        const auto now = [&](const std::string &where) { return into + searchColumns("FROM books b", where) + ";"; };
        return std::vector<std::pair<const char *, std::string>>{
            {"shelf_search_books_before_insert",
             "BEFORE INSERT ON main.books BEGIN" + gone("FROM books WHERE id=NEW.id OR uuid=NEW.uuid") + " END"},
            {"shelf_search_books_insert", "AFTER INSERT ON main.books BEGIN" + now("b.id=NEW.id") + " END"},
            {"shelf_search_books_before_update",
             "BEFORE UPDATE OF id, uuid ON main.books BEGIN" + gone("FROM books WHERE id=NEW.id OR uuid=NEW.uuid") +
                 " END"},
            {"shelf_search_books_update",
             "AFTER UPDATE OF id, uuid, title, authors, isbn, series, categories, list, deleted, ownership_state, "
             "status, rating ON main.books BEGIN" +
                 into + "SELECT OLD.id,0,0,NULL,NULL,NULL,NULL WHERE NOT EXISTS(SELECT 1 FROM books WHERE id=OLD.id);" +
                 now("b.id=NEW.id") + " END"},
            {"shelf_search_books_delete",
             "AFTER DELETE ON main.books BEGIN" + into +
                 "SELECT OLD.id,0,0,NULL,NULL,NULL,NULL WHERE NOT EXISTS(SELECT 1 FROM books WHERE id=OLD.id); END"},
            {"shelf_search_extensions_insert",
             "AFTER INSERT ON main.book_extensions BEGIN" + now("b.uuid=NEW.uuid") + " END"},
            {"shelf_search_extensions_update",
             "AFTER UPDATE ON main.book_extensions BEGIN" + now("b.uuid IN (OLD.uuid,NEW.uuid)") + " END"},
            {"shelf_search_extensions_delete",
             "AFTER DELETE ON main.book_extensions BEGIN" + now("b.uuid=OLD.uuid") + " END"},
        };
    }();
    return triggers;
}

constexpr qint8 kSmallNone = -128;

// Memory for the large arrays of the texts: blocks of a megabyte and more
// are mapped on their own in huge pages where the system offers them. The
// first touch of each small page cost some 25 µs here: a quarter of a
// second for the texts of 100,000 copies, seconds for a million.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHuge = std::size_t(2) << 20;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U> &)
    {
    }

    static std::size_t mapped(std::size_t n) { return (n * sizeof(T) + kHuge - 1) / kHuge * kHuge; }

    T *allocate(std::size_t n)
    {
        if (n * sizeof(T) < (std::size_t(1) << 20))
            return std::allocator<T>().allocate(n);
        const std::size_t size = mapped(n);
        // One huge page more, so that the block can start on a boundary.
        void *raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
        if (aligned > start)
            munmap(raw, aligned - start);
        if (const std::uintptr_t tail = start + size + kHuge - (aligned + size))
            munmap(reinterpret_cast<void *>(aligned + size), tail);
        madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<T *>(aligned);
    }
    void deallocate(T *p, std::size_t n)
    {
        if (n * sizeof(T) < (std::size_t(1) << 20))
            return std::allocator<T>().deallocate(p, n);
        munmap(p, mapped(n));
    }
    template <typename U>
    bool operator==(const HugePageAllocator<U> &) const
    {
        return true;
    }
};
template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;
using HugeString = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

struct SearchState {
    struct Entry {
        qint64 id = 0;
        std::size_t offset = 0;
        std::uint32_t length = 0;
        qint8 list = kSmallNone, ownership = kSmallNone, status = kSmallNone;
        bool live = false, unrated = false, removed = false;
    };
    HugeVector<Entry> entries;       // in the order read; removed ones stay until compacted
    HugeVector<std::uint32_t> byId;  // indexes of the entries not removed, by ascending id
    HugeString blob;                 // every entry's text, one segment after another
    HugeVector<std::size_t> segmentStart;
    HugeVector<std::uint32_t> segmentEntry;
    std::size_t deadBytes = 0;
    // Reading: first the records' parts by uuid, up to a rowid, then the
    // copies up to an id, each text put together as it is read.
    bool started = false;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> recordParts;
    qint64 recordsReadUpTo = std::numeric_limits<qint64>::min();
    bool recordsComplete = false;
    qint64 readUpTo = std::numeric_limits<qint64>::min(); // the copies up to this id are read
    bool complete = false;
    qint64 dataVersion = -1;
    std::vector<qint64> matches; // for the match function
    // A search's marks and copies, kept from one search to the next: fresh
    // memory each time was a third of a search at a million copies.
    HugeVector<std::uint8_t> marks;
    std::vector<ShelfSearch::Copy> found;

    void clear()
    {
        *this = SearchState();
    }

    std::optional<std::uint32_t> find(qint64 id) const
    {
        const auto it = std::lower_bound(byId.begin(), byId.end(), id,
                                         [&](std::uint32_t e, qint64 v) { return entries[e].id < v; });
        if (it == byId.end() || entries[*it].id != id)
            return std::nullopt;
        return *it;
    }

    void setText(Entry &entry, std::uint32_t index, std::string_view text)
    {
        entry.offset = blob.size();
        entry.length = std::uint32_t(text.size());
        segmentStart.push_back(blob.size());
        segmentEntry.push_back(index);
        blob.append(text);
    }

    // A new entry for `e` with `text`, after the others (byId in the order
    // appended).
    void append(Entry e, std::string_view text)
    {
        const auto index = std::uint32_t(entries.size());
        setText(e, index, text);
        entries.push_back(e);
        byId.push_back(index);
    }

    static Entry entryOf(const Statement &row)
    {
        Entry e;
        e.id = row.int64(0);
        e.live = row.int64(1) != 0;
        e.unrated = row.int64(2) != 0;
        e.list = row.isNull(3) ? kSmallNone : qint8(row.int64(3));
        e.ownership = row.isNull(4) ? kSmallNone : qint8(row.int64(4));
        e.status = row.isNull(5) ? kSmallNone : qint8(row.int64(5));
        return e;
    }

    void compact()
    {
        SearchState fresh;
        fresh.entries.reserve(byId.size());
        fresh.blob.reserve(blob.size() - deadBytes);
        for (std::uint32_t index : byId)
            fresh.append(entries[index], std::string_view(blob).substr(entries[index].offset, entries[index].length));
        entries = std::move(fresh.entries);
        byId = std::move(fresh.byId);
        blob = std::move(fresh.blob);
        segmentStart = std::move(fresh.segmentStart);
        segmentEntry = std::move(fresh.segmentEntry);
        deadBytes = 0;
    }
};

std::mutex g_searchMutex;
std::unordered_map<sqlite3 *, SearchState *> g_searchStates;

void matchFunction(sqlite3_context *context, int, sqlite3_value **argv)
{
    const auto *state = static_cast<const SearchState *>(sqlite3_user_data(context));
    const bool found = sqlite3_value_type(argv[0]) == SQLITE_INTEGER &&
                       std::binary_search(state->matches.begin(), state->matches.end(), sqlite3_value_int64(argv[0]));
    sqlite3_result_int(context, found ? 1 : 0);
}

// The state goes with its connection: SQLite destroys the function's data
// when the connection closes.
void destroyState(void *data)
{
    auto *state = static_cast<SearchState *>(data);
    {
        std::lock_guard lock(g_searchMutex);
        for (auto it = g_searchStates.begin(); it != g_searchStates.end(); ++it) {
            if (it->second == state) {
                g_searchStates.erase(it);
                break;
            }
        }
    }
    delete state;
}

SearchState *existingState(Connection &c)
{
    std::lock_guard lock(g_searchMutex);
    const auto it = g_searchStates.find(c.handle());
    return it == g_searchStates.end() ? nullptr : it->second;
}

SearchState &stateOf(Connection &c)
{
    if (SearchState *state = existingState(c))
        return *state;
    auto *state = new SearchState;
    const int rc = sqlite3_create_function_v2(c.handle(), ShelfSearch::kMatchFunction, 1, SQLITE_UTF8, state,
                                              matchFunction, nullptr, nullptr, destroyState);
    if (rc != SQLITE_OK) {
        delete state;
        throw SqliteError(rc, rc, QStringLiteral("The search function could not be registered."));
    }
    std::lock_guard lock(g_searchMutex);
    g_searchStates[c.handle()] = state;
    return *state;
}

// Starts over when another connection committed since the last call, or a
// trigger of ours is gone (a table made anew takes its triggers along).
void keepInStep(Connection &c, SearchState &state)
{
    const qint64 version = c.queryInt64("PRAGMA data_version").value_or(-1);
    const auto &triggers = searchTriggers();
    const qint64 present = c.queryInt64("SELECT COUNT(*) FROM sqlite_temp_master WHERE type='trigger' AND "
                                        "name LIKE 'shelf\\_search\\_%' ESCAPE '\\'")
                               .value_or(0);
    if (present != qint64(triggers.size())) {
        c.exec("DROP TABLE IF EXISTS temp.shelf_search_changes");
        c.exec("CREATE TEMP TABLE shelf_search_changes(id INTEGER PRIMARY KEY, live, unrated, list, ownership, "
               "status, text)");
        for (const auto &[name, body] : triggers) {
            c.exec(std::string("DROP TRIGGER IF EXISTS temp.") + name);
            c.exec(std::string("CREATE TEMP TRIGGER ") + name + " " + body);
        }
        state.clear();
    } else if (version != state.dataVersion) {
        state.clear();
    }
    // Starting over: every copy is read as it is now; what the triggers
    // list from here on is taken in once the reading is done.
    if (!state.started) {
        c.exec("DELETE FROM temp.shelf_search_changes");
        state.started = true;
    }
    state.dataVersion = version;
}

// A copy's search text from its row of copiesSql(), as haystack() joins
// it: the separator before, between and after the fields.
template <typename Parts>
void copyText(const Statement &row, const Parts &recordParts, std::string &text)
{
    text.assign(1, ShelfFacts::kSeparator);
    for (int column = 7; column <= 11; ++column) {
        appendLowered(text, row.utf8View(column));
        text += ShelfFacts::kSeparator;
    }
    const auto part = row.isNull(6) ? recordParts.end() : recordParts.find(row.utf8View(6));
    text.append(part == recordParts.end() ? kNoRecord : std::string_view(part->second));
    text += ShelfFacts::kSeparator;
}

// The threads a split reading or scan uses: the processors this process may
// run on (its affinity, which a container or taskset narrows; the
// processor count ignores it), at most four.
int sideBySideThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int usable =
        sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
    return std::clamp(usable, 1, 4);
}

// What a copy's text takes, about, to reserve room for it.
constexpr std::size_t kTextBytesPerCopy = 160;

// Copies per reading connection at the least: below it, opening one costs
// more than it saves.
constexpr qint64 kCopiesPerStretch = 2000;

// The record's part of the search text, from its row of kRecordChunkSql or
// kRecordStretchSql (rowid, uuid, record) read on `on`: straight from the
// text when plain, else by SQLite's expression (prepared on first use).
std::string recordPart(const Statement &row, Connection &on, std::optional<Statement> &bySql)
{
    std::optional<std::string> part;
    if (row.type(2) == SqlType::text)
        part = PlainRecord::part(row.utf8View(2));
    if (part)
        return std::move(*part);
    if (!bySql)
        bySql.emplace(on.prepare(extensionPartSql()));
    bySql->reset();
    bySql->bind(1, SqlValue(row.int64(0)));
    return bySql->step() ? bySql->utf8(0) : std::string(kNoRecord);
}

constexpr const char *kRecordStretchSql =
    "SELECT e.rowid,e.uuid,e.record FROM book_extensions e WHERE e.rowid>? AND e.rowid<=? ORDER BY e.rowid";

// A reading split between connections: the stretch of keys (after, upTo]
// each reads, its rows, and what went wrong.
template <typename Rows>
struct ReadStretch {
    qint64 after = 0, upTo = 0;
    Rows rows;
    std::exception_ptr failure;
};

// Reads the keys of `table` (its `key` column, rowid or id) after `readUpTo`
// up to the highest as a few stretches side by side, each by `read`
// (Connection &, ReadStretch &) on a read-only connection of its own to the
// file: a search at a million copies otherwise waits seconds for the
// reading. Only while this connection's transaction has written nothing, so
// that the file holds the rows it sees. Empty when the keys left are too
// few to pay for the connections, or when any reading failed.
template <typename Rows, typename Read>
std::vector<ReadStretch<Rows>> readApart(Connection &c, const char *table, const char *key, qint64 readUpTo, Read read)
{
    const char *file = sqlite3_db_filename(c.handle(), "main");
    if (!file || !*file || c.changedRowsInTransaction())
        return {};
    // Two statements: SQLite answers a lone MIN() or MAX() from one end of
    // the key, while the two in one statement walk every row between.
    const std::string tail = std::string(" FROM ") + table + " WHERE " + key + ">?";
    const std::optional<qint64> first = c.queryInt64("SELECT MIN(" + std::string(key) + ")" + tail, readUpTo);
    const std::optional<qint64> top = c.queryInt64("SELECT MAX(" + std::string(key) + ")" + tail, readUpTo);
    if (!top || !first)
        return {};
    const qint64 from = *first - 1, span = *top - from;
    const auto parts = std::min<qint64>(sideBySideThreads(),
                                        span / kCopiesPerStretch);
    if (parts < 2)
        return {};
    std::vector<ReadStretch<Rows>> stretches(static_cast<std::size_t>(parts));
    for (qint64 k = 0; k < parts; ++k) {
        stretches[std::size_t(k)].after = from + span * k / parts;
        stretches[std::size_t(k)].upTo = from + span * (k + 1) / parts;
    }
    const QString path = QString::fromUtf8(file);
    // A failed stretch only makes the caller read the usual way: kept, not
    // thrown.
    const auto readOne = [&](std::size_t k) {
        ReadStretch<Rows> &s = stretches[k];
        try {
            Connection reader(path, Connection::OpenMode::readOnly);
            read(reader, s);
        } catch (...) {
            s.failure = std::current_exception();
        }
    };
    runSideBySide(stretches.size(), readOne, stretches.size());
    for (const auto &s : stretches)
        if (s.failure)
            return {};
    return stretches;
}

// The records' parts still to be read, as readApart() reads them.
void readRecordsApart(Connection &c, SearchState &state)
{
    using Parts = std::vector<std::pair<std::string, std::string>>;
    auto stretches = readApart<Parts>(c, "book_extensions", "rowid", state.recordsReadUpTo,
                                      [](Connection &reader, ReadStretch<Parts> &s) {
                                          Statement rows = reader.query(kRecordStretchSql, s.after, s.upTo);
                                          std::optional<Statement> bySql;
                                          while (rows.step())
                                              if (!rows.isNull(1))
                                                  s.rows.emplace_back(rows.utf8(1), recordPart(rows, reader, bySql));
                                      });
    std::size_t records = state.recordParts.size();
    for (const auto &s : stretches)
        records += s.rows.size();
    state.recordParts.reserve(records);
    for (auto &s : stretches) {
        for (auto &[uuid, part] : s.rows)
            state.recordParts.insert_or_assign(std::move(uuid), std::move(part));
        state.recordsReadUpTo = s.upTo;
        s.rows = {};
    }
}

// The copies still to be read, as readApart() reads them, appended in id
// order.
void readCopiesApart(Connection &c, SearchState &state)
{
    struct Copies {
        std::vector<SearchState::Entry> entries;
        HugeString text;
    };
    auto stretches = readApart<Copies>(c, "books", "id", state.readUpTo, [&](Connection &reader, ReadStretch<Copies> &s) {
        Statement rows = reader.query(stretchSql(), s.after, s.upTo);
        // Grown by doubling, the text was copied and first touched over
        // and over: a third of the reading.
        const auto ids = std::size_t(std::min<qint64>(s.upTo - s.after, 1 << 24));
        s.rows.entries.reserve(ids);
        s.rows.text.reserve(ids * kTextBytesPerCopy);
        std::string text;
        while (rows.step()) {
            SearchState::Entry e = SearchState::entryOf(rows);
            copyText(rows, state.recordParts, text);
            e.offset = s.rows.text.size();
            e.length = std::uint32_t(text.size());
            s.rows.text.append(text);
            s.rows.entries.push_back(e);
        }
    });
    std::size_t bytes = state.blob.size(), copies = state.entries.size();
    for (const auto &s : stretches) {
        bytes += s.rows.text.size();
        copies += s.rows.entries.size();
    }
    state.blob.reserve(bytes);
    state.entries.reserve(copies);
    state.byId.reserve(copies);
    state.segmentStart.reserve(copies);
    state.segmentEntry.reserve(copies);
    for (auto &s : stretches) {
        const std::string_view text(s.rows.text);
        for (const SearchState::Entry &e : s.rows.entries)
            state.append(e, text.substr(e.offset, e.length));
        state.readUpTo = s.upTo;
        s.rows = {};
    }
}

bool readMore(Connection &c, SearchState &state, qint64 limit)
{
    if (state.complete)
        return false;
    qint64 budget = limit > 0 ? limit : -1;
    if (!state.recordsComplete) {
        if (limit <= 0)
            readRecordsApart(c, state);
        Statement rows = c.query(kRecordChunkSql, state.recordsReadUpTo, budget);
        std::optional<Statement> bySql;
        qint64 read = 0;
        while (rows.step()) {
            state.recordsReadUpTo = rows.int64(0);
            ++read;
            if (!rows.isNull(1))
                state.recordParts.insert_or_assign(rows.utf8(1), recordPart(rows, c, bySql));
        }
        state.recordsComplete = limit <= 0 || read < limit;
        if (limit > 0) {
            budget -= read;
            if (budget <= 0)
                return true;
        }
    }
    if (limit <= 0)
        readCopiesApart(c, state);
    Statement rows = c.query(chunkSql(), state.readUpTo, budget);
    qint64 read = 0;
    std::string text;
    while (rows.step()) {
        SearchState::Entry e = SearchState::entryOf(rows);
        copyText(rows, state.recordParts, text);
        state.append(e, text);
        state.readUpTo = e.id;
        ++read;
    }
    state.complete = budget <= 0 || read < budget;
    if (state.complete) {
        state.recordParts = {};
        // Grown by doubling while read: a third of it can be slack.
        state.blob.shrink_to_fit();
        state.entries.shrink_to_fit();
        state.segmentStart.shrink_to_fit();
        state.segmentEntry.shrink_to_fit();
        state.byId.shrink_to_fit();
    }
    return !state.complete;
}

// Takes in the copies written since the last call (the state complete).
void takeChanges(Connection &c, SearchState &state)
{
    bool added = false, removed = false, any = false;
    // New copies come with ids above every other (an import's, an add's):
    // appended in that order, byId stays sorted without a sort of the
    // whole library's entries after each batch.
    bool inOrder = true;
    qint64 top = state.byId.empty() ? std::numeric_limits<qint64>::min() : state.entries[state.byId.back()].id;
    {
        Statement rows = c.query("SELECT id,live,unrated,list,ownership,status,text FROM temp.shelf_search_changes");
        while (rows.step()) {
            any = true;
            SearchState::Entry e = SearchState::entryOf(rows);
            const auto at = state.find(e.id);
            if (rows.isNull(6)) {
                if (at && !state.entries[*at].removed) {
                    state.entries[*at].removed = true;
                    state.deadBytes += state.entries[*at].length;
                    removed = true;
                }
                continue;
            }
            const std::string_view text = rows.utf8View(6);
            if (at) {
                SearchState::Entry &old = state.entries[*at];
                if (std::string_view(state.blob).substr(old.offset, old.length) == text) {
                    e.offset = old.offset;
                    e.length = old.length;
                } else {
                    state.deadBytes += old.length;
                    state.setText(e, *at, text);
                }
                old = e;
            } else {
                inOrder = inOrder && e.id > top;
                top = std::max(top, e.id);
                state.append(e, text);
                added = true;
            }
        }
    }
    if (!any)
        return;
    if (removed)
        std::erase_if(state.byId, [&](std::uint32_t e) { return state.entries[e].removed; });
    if (added && !inOrder)
        std::sort(state.byId.begin(), state.byId.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return state.entries[a].id < state.entries[b].id; });
    if (state.deadBytes > (state.blob.size() - state.deadBytes) / 2)
        state.compact();
    c.exec("DELETE FROM temp.shelf_search_changes");
}

// The connection's texts, every copy read and every write taken in.
SearchState &currentState(Connection &c)
{
    SearchState &state = stateOf(c);
    keepInStep(c, state);
    readMore(c, state, 0);
    takeChanges(c, state);
    return state;
}

// Of the places p + i for the bits i set in `mask` (those whose first and
// last bytes are the needle's), the first that holds the whole needle.
inline const char *wholeMatch(const char *p, unsigned mask, std::string_view needle)
{
    const std::size_t n = needle.size();
    for (; mask; mask &= mask - 1) {
        const char *at = p + __builtin_ctz(mask);
        if (n <= 2 || std::memcmp(at + 1, needle.data() + 1, n - 2) == 0)
            return at;
    }
    return nullptr;
}

// The first place at or after `from` where the needle starts, before `end`.
// Sixteen places at a time: those whose first and last bytes are the
// needle's, then the bytes between (several times glibc's memmem for the
// short needles people type).
const char *findNeedle(const char *from, const char *end, std::string_view needle)
{
    const std::size_t n = needle.size();
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    const char *p = from;
    for (; end - p >= std::ptrdiff_t(n - 1 + 16); p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n - 1));
        const unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        if (const char *at = wholeMatch(p, mask, needle))
            return at;
    }
    from = p;
#endif
    if (end - from < std::ptrdiff_t(n))
        return nullptr;
    return static_cast<const char *>(memmem(from, std::size_t(end - from), needle.data(), n));
}

#if defined(VELTRANE_SEARCH_AVX2)
// The same, thirty-two places at a time, on processors that have AVX2
// (half the time of a million copies' texts).
__attribute__((target("avx2"))) const char *findNeedleWide(const char *from, const char *end,
                                                         std::string_view needle)
{
    const std::size_t n = needle.size();
    const __m256i first = _mm256_set1_epi8(needle.front());
    const __m256i last = _mm256_set1_epi8(needle.back());
    const char *p = from;
    for (; end - p >= std::ptrdiff_t(n - 1 + 32); p += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + n - 1));
        const unsigned mask =
            unsigned(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
        if (const char *at = wholeMatch(p, mask, needle))
            return at;
    }
    return findNeedle(p, end, needle);
}
#endif

using NeedleFinder = const char *(*)(const char *, const char *, std::string_view);

NeedleFinder needleFinder()
{
#if defined(VELTRANE_SEARCH_AVX2)
    static const NeedleFinder best = __builtin_cpu_supports("avx2") ? findNeedleWide : findNeedle;
    return best;
#else
    return findNeedle;
#endif
}

// Marks the entries whose current text holds the needle, over the segments
// [first, last).
void scan(const SearchState &state, std::string_view needle, std::size_t first, std::size_t last,
          HugeVector<std::uint8_t> &marks)
{
    if (first >= last)
        return;
    const char *base = state.blob.data();
    const std::size_t end = last < state.segmentStart.size() ? state.segmentStart[last] : state.blob.size();
    std::size_t at = state.segmentStart[first];
    std::size_t segment = first;
    const NeedleFinder find = needleFinder();
    while (at < end) {
        const char *hit = find(base + at, base + end, needle);
        if (!hit)
            break;
        const std::size_t position = std::size_t(hit - base);
        // The segment holding the hit: the last one starting at or before
        // it, found by steps doubling from the current one (a common needle
        // hits a few segments on, where a search of the whole range would
        // cost a score of cache misses per hit).
        std::size_t below = segment, step = 1;
        std::size_t above = segment + 1;
        while (above < last && state.segmentStart[above] <= position) {
            below = above;
            above = std::min(last, above + step);
            step *= 2;
        }
        segment = std::size_t(std::upper_bound(state.segmentStart.begin() + qsizetype(below),
                                               state.segmentStart.begin() + qsizetype(above), position) -
                              state.segmentStart.begin()) - 1;
        const std::uint32_t index = state.segmentEntry[segment];
        const SearchState::Entry &e = state.entries[index];
        if (!e.removed && e.offset == state.segmentStart[segment])
            marks[index] = 1;
        // A text holds no separator-free needle across its end: go on with
        // the next segment.
        ++segment;
        at = segment < state.segmentStart.size() ? state.segmentStart[segment] : state.blob.size();
    }
}

} // namespace

bool ShelfSearch::prepare(Connection &c, qint64 limit)
{
    SearchState &state = stateOf(c);
    keepInStep(c, state);
    return readMore(c, state, limit);
}

const std::vector<ShelfSearch::Copy> &ShelfSearch::find(Connection &c, const QString &search,
                                                        const std::vector<qint64> &alsoIds)
{
    SearchState &state = currentState(c);

    // Folded by SQLite itself, as textSql() folds the texts.
    const std::string needle = c.queryText("SELECT lower(?)", search).value_or(QString()).toStdString();
    auto &marks = state.marks;
    marks.assign(state.entries.size(), 0);
    const std::size_t segments = state.segmentStart.size();
    if (!needle.empty() && needle.find(ShelfFacts::kSeparator) == std::string::npos) {
        // One pass over the texts, split between a few threads when they
        // are long (tens of MB at a million copies).
        const std::size_t parts =
            state.blob.size() < (std::size_t(8) << 20)
                ? 1
                : std::size_t(sideBySideThreads());
        if (parts == 1) {
            scan(state, needle, 0, segments, marks);
        } else {
            std::vector<std::size_t> bounds{0};
            for (std::size_t k = 1; k < parts; ++k) {
                const std::size_t byte = state.blob.size() * k / parts;
                bounds.push_back(std::size_t(
                    std::upper_bound(state.segmentStart.begin(), state.segmentStart.end(), byte) -
                    state.segmentStart.begin()));
            }
            bounds.push_back(segments);
            // Each part marks its own segments' entries only.
            const auto scanPart = [&](std::size_t k) { scan(state, needle, bounds[k], bounds[k + 1], marks); };
            runSideBySide(parts, scanPart, parts);
        }
    }
    for (qint64 id : alsoIds)
        if (const auto at = state.find(id))
            marks[*at] = 1;

    std::vector<Copy> &out = state.found;
    out.clear();
    for (std::uint32_t index : state.byId) {
        if (!marks[index])
            continue;
        const SearchState::Entry &e = state.entries[index];
        const auto wide = [](qint8 v) { return v == kSmallNone ? kNone : qint64(v); };
        out.push_back({e.id, wide(e.list), wide(e.ownership), wide(e.status), e.live, e.unrated});
    }
    return out;
}

void ShelfSearch::setMatches(Connection &c, const std::vector<qint64> &ids)
{
    stateOf(c).matches.assign(ids.begin(), ids.end());
}

void ShelfSearch::catchUp(Connection &c)
{
    SearchState *state = existingState(c);
    if (!state || !state->complete)
        return;
    try {
        c.transaction([&] {
            keepInStep(c, *state);
            // Another connection wrote: the texts are read anew, in steps,
            // by whoever needs them next.
            if (state->complete)
                takeChanges(c, *state);
        });
    } catch (...) {
        // The next search reads them anew and reports what fails.
        state->clear();
    }
}

void ShelfSearch::forget(Connection &c)
{
    if (SearchState *state = existingState(c))
        state->clear();
}

std::string ShelfSearch::textSql()
{
    return "SELECT b.id AS id," + haystack() + " AS text FROM books b LEFT JOIN book_extensions e ON e.uuid=b.uuid";
}

std::optional<std::string> ShelfSearch::textOf(Connection &c, qint64 id)
{
    const SearchState &state = currentState(c);
    const auto at = state.find(id);
    if (!at)
        return std::nullopt;
    const SearchState::Entry &e = state.entries[*at];
    return std::string(std::string_view(state.blob).substr(e.offset, e.length));
}

qint64 ShelfSearch::memoryBytes(Connection &c)
{
    const SearchState *s = existingState(c);
    if (!s)
        return 0;
    return qint64(s->entries.capacity() * sizeof(SearchState::Entry) + s->byId.capacity() * 4 + s->blob.capacity() +
                  s->segmentStart.capacity() * sizeof(std::size_t) + s->segmentEntry.capacity() * 4 +
                  s->matches.capacity() * 8 + s->marks.capacity() + s->found.capacity() * sizeof(Copy));
}

namespace {

// The facts' triggers are ours: opening a file keeps them (and drops every
// other trigger it carries).
[[maybe_unused]] const bool g_shelfFactsTriggersOwned = Schema::addOwnObjects([] {
    Schema::OwnObjects own;
    for (const auto &[name, sql] : definition().objects)
        if (sql.rfind("CREATE TRIGGER ", 0) == 0)
            own.emplace(name, sql);
    return own;
});

} // namespace

} // namespace veltrane
