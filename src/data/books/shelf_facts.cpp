#include "data/books/shelf_facts.h"

#include "data/db/connection.h"
#include "data/books/inventory_value_sql.h"
#include "data/models/isbn.h"
#include "util/crypto.h"
#include "util/memory.h"
#include "util/text.h"

#include <QByteArray>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane {

namespace {

constexpr const char *kHashMark = "@definition@";

// Every object of ours, by name, with the text SQLite keeps for it.
struct Definition {
    std::map<std::string, std::string> objects;
    std::string refreshSearch;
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
    o[ShelfFacts::kSearchTable] = std::string("CREATE VIRTUAL TABLE ") + ShelfFacts::kSearchTable +
                                  " USING fts5(haystack, tokenize='trigram case_sensitive 1')";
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
                                         "DELETE FROM book_shelf_tags WHERE id=OLD.id; "
                                         "DELETE FROM book_search_fts WHERE rowid=OLD.id; END";
    for (const char *table : {"book_extensions", "server_book_shadows"}) {
        o[std::string("book_shelf_facts_") + table + "_INSERT"] = staleWhenCopyWritten(table, "INSERT", "NEW.uuid");
        o[std::string("book_shelf_facts_") + table + "_UPDATE"] =
            staleWhenCopyWritten(table, "UPDATE", "OLD.uuid,NEW.uuid");
        o[std::string("book_shelf_facts_") + table + "_DELETE"] = staleWhenCopyWritten(table, "DELETE", "OLD.uuid");
    }

    d.refreshSearch = "INSERT INTO book_search_fts(rowid,haystack) SELECT b.id," + haystack() +
                      " FROM books b LEFT JOIN book_extensions e ON e.uuid=b.uuid WHERE " + kRefreshedIds;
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
    all += QByteArray::fromStdString(d.refreshSearch + "\n" + d.refreshTags + "\n" + d.refreshFacts);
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
    Statement s = c.query("SELECT name, sql FROM sqlite_master WHERE name LIKE 'book\\_shelf\\_%' ESCAPE '\\' "
                          "OR name = ?",
                          QString::fromLatin1(ShelfFacts::kSearchTable));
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
    // Dropping a table drops its indexes (and the search table its own
    // tables); triggers go by name.
    c.exec(std::string("DROP TABLE IF EXISTS ") + ShelfFacts::kSearchTable);
    for (const auto &[type, name] : existing)
        c.exec((type == "table" ? "DROP TABLE IF EXISTS \"" : "DROP TRIGGER IF EXISTS \"") + name + "\"");
    const auto &objects = definition().objects;
    // Tables before the indexes and triggers that name them.
    for (const char *table : {"book_shelf_facts", "book_shelf_tags", ShelfFacts::kSearchTable})
        c.exec(objects.at(table));
    // Every copy stale, before the indexes: building them over the filled
    // table is a quarter of the time of filling it under them.
    c.exec("INSERT INTO book_shelf_facts(id) SELECT id FROM books");
    for (const auto &[name, sql] : objects)
        if (name != "book_shelf_facts" && name != "book_shelf_tags" && name != ShelfFacts::kSearchTable)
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
        c.exec("DELETE FROM book_search_fts WHERE rowid IN temp.shelf_refresh");
        c.exec(definition().refreshSearch);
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

} // namespace veltrane
