#pragma once

// Per-copy facts that the shelf's search and its extension and value filters
// would otherwise work out from every copy's row, extension record and server
// copy on each query (seconds on a 100,000-copy library): the shelf and
// location keys, the tag keys, whether a remote cover is recorded, and the
// time-independent parts of the copy's value. The search text is not stored:
// searches read it from ShelfSearch below.
//
// They live in the library file as our own addition next to the version-7
// layout (like the shelf indexes), in book_shelf_facts and book_shelf_tags.
// Triggers in the file only mark a copy's facts stale when one of its inputs
// is written, so writes stay cheap whoever makes them; refresh() works the
// stale ones out again with the same expressions the direct queries use. A
// file without the tables, or with tables of another definition, gets them
// (re)made with every copy stale on the first refresh().

#include <QString>
#include <QtGlobal>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace veltrane {

class Connection;

class ShelfFacts {
public:
    // The separator between the fields of the search text; a search for a
    // text containing it cannot use the search text.
    static constexpr char kSeparator = '\x1f';

    // Makes the tables and triggers when missing or of another definition,
    // then works out the facts of up to `limit` stale copies (every one when
    // 0). Call inside the transaction of the query that reads them. True
    // when stale copies remain. A large refresh reads with an enlarged page
    // cache and restores its size before it returns; the memory comes back
    // with handBackMemory(), which it calls itself when it is the outermost
    // transaction.
    static bool refresh(Connection &c, qint64 limit = 0);
    // After the commit of a transaction that held a refresh: gives the heap
    // memory of its enlarged page cache back to the system, when there is
    // some (nothing otherwise).
    static void handBackMemory();
    // Copies per refresh when the facts are brought up to date in the
    // background, and how long the shelves must have asked for no new page
    // before it starts: a shelf job waits for at most one such refresh
    // (some tens of milliseconds).
    static constexpr qint64 kBackgroundChunk = 500;
    static constexpr int kBackgroundDelayMs = 2000;

    // True while no copy's facts are stale (for tests).
    static bool current(Connection &c);
    // The facts table's definition, whose digest covers everything that
    // decides the facts, under the given version of the canonical ISBN
    // rules (for tests).
    static std::string definitionText(int isbnVersion);
};

// The search text of every copy (the lower-cased fields and record values,
// see textSql()) and the columns a shelf's count tests, held in memory on
// the connection's thread: a search of any length is one pass over a few
// bytes per copy, and its count needs no walk of the shelf. It does not wait
// for the facts: it is read from the copies themselves, in steps of its own.
// About 130 bytes per copy (some 130 MB for 1,000,000 copies).
//
// It keeps in step with this connection's writes through temporary triggers
// that list the copies written (temp.shelf_search_changes), which the next
// search reads again; a commit by another connection (PRAGMA data_version)
// or a lost trigger makes it anew. Use it only from a transaction of its own
// (never inside one that may roll back what it read). It lives as long as
// the connection.
class ShelfSearch {
public:
    // A copy a search found, with the columns the count tests: list,
    // ownership and status are null (kNone) unless stored as integers.
    struct Copy {
        qint64 id = 0;
        qint64 list = 0;
        qint64 ownership = 0;
        qint64 status = 0;
        bool live = false;    // deleted=0
        bool unrated = false; // rating IS NULL OR rating<=0
    };
    static constexpr qint64 kNone = std::numeric_limits<qint64>::min();
    // The SQL function that answers 1 for the copies of the last
    // setMatches(), 0 for any other id.
    static constexpr const char *kMatchFunction = "shelf_search_match";

    // Reads the texts of up to `limit` more copies (all when 0), making the
    // connection's texts and triggers on the first call. True when copies
    // remain to be read.
    static bool prepare(Connection &c, qint64 limit = 0);
    // Every copy whose search text holds `search` as SQLite's lower() folds
    // both, and the copies of `alsoIds` that exist, in id order. Reads the
    // remaining copies first and takes in the writes since the last call.
    // The list is the connection's, valid until its next find().
    static const std::vector<Copy> &find(Connection &c, const QString &search,
                                         const std::vector<qint64> &alsoIds = {});
    // The ids (ascending) the match function answers 1 for.
    static void setMatches(Connection &c, const std::vector<qint64> &ids);
    // Takes in the writes since the last call when the connection's texts
    // are all read (nothing otherwise): called after each step of a long
    // run of writes, it spares the next search taking in all of them at
    // once. Inside a caller's transaction it is that transaction's last
    // step, and a failure of its commit must forget() the texts. A failure
    // of its own forgets them.
    static void catchUp(Connection &c);
    // Forgets the connection's texts (after a failed transaction that may
    // have changed what they took in); the next call reads them anew.
    static void forget(Connection &c);
    // The heap memory the connection's texts hold, in bytes.
    static qint64 memoryBytes(Connection &c);
    // The search text of copy `id` once every copy is read, as find()
    // tests it (for tests).
    static std::optional<std::string> textOf(Connection &c, qint64 id);
    // "SELECT b.id,<text> FROM books b LEFT JOIN book_extensions e ..."
    // without a WHERE: every copy's search text worked out by SQLite alone,
    // the definition the texts in memory keep to. A search inside a
    // caller's transaction, which may yet roll back, reads it instead of
    // the texts.
    static std::string textSql();
};

} // namespace veltrane
