#pragma once

// Turns a ShelfQuery into SQL over books joined with the copy extension
// records and watches it: a new page after every committed write to books.

#include "data/models/sql_value.h"
#include "data/db/watch.h"
#include "data/books/shelf_query.h"

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace veltrane {

class AppDatabase;
class Connection;

class ShelfQueryService {
public:
    // Rows per page, whatever the query's pageSize says: equal queries share
    // one stream, and pageSize takes no part in their equality.
    static constexpr int kPageRows = 100;
    // Up to how many search matches count and page start from the matches
    // rather than from the shelf's index (measured on 100,000 copies: a
    // lookup per match against a membership test per shelf row; the page
    // stops early in the index, so its limit is lower).
    static constexpr qint64 kCountFromMatchesUpTo = 8000;
    static constexpr qint64 kPageFromMatchesUpTo = 3000;
    // Up to how many matches the count looks them up in the narrow copy
    // index (books_shelf_copy) instead, when the file has it and the
    // conditions read nothing else: cheaper than walking the shelf unless
    // the matches far outnumber the shelf's copies.
    static constexpr qint64 kCountFromCopyIndexUpTo = 40000;
    static constexpr const char *kCopyIndex = "books_shelf_copy";

    // The statements of one query. Every outside value is bound; `values`
    // are the condition values in parameter order. With `unvalued` the
    // current time in epoch milliseconds comes before them (the direct form
    // starts with InventoryValueSql::cte(), whose parameter it is).
    struct Statements {
        std::string count; // "... SELECT COUNT(*) AS total ..."
        std::string page;  // "... SELECT b.* ... LIMIT ? OFFSET ?"
        std::vector<SqlValue> values;
        bool needsTime = false;
        // The statements read the shelf facts (a filter other than the
        // search does), which page() brings up to date first.
        bool readsFacts = false;
        // A search inside a caller's transaction: these statements fill
        // temp.shelf_matches with the matching ids before count and page
        // run; countFromMatches and pageFromMatches are the same queries
        // started from those matches, for when they are few.
        struct Step {
            std::string sql;
            std::vector<SqlValue> values;
        };
        std::vector<Step> matchSteps;
        std::string countFromMatches;
        std::string pageFromMatches;
        // The count from the matches through the copy index; empty when a
        // condition reads a column the index lacks.
        std::string countFromCopyIndex;
        // A search answered from the copies' texts in memory (ShelfSearch),
        // when the page runs in a transaction of its own: the trimmed text,
        // and the canonical ISBN-13 it names (empty for none).
        struct MemorySearch {
            QString text;
            QString isbn;
            // No condition but these beside the search: the count is taken
            // from the found copies alone.
            bool countFromCopies = false;
            qint64 list = 0;
            std::vector<qint64> ownership;
            std::vector<qint64> statuses; // empty for all
            bool unrated = false;
            // The page walking the shelf in its order, testing the found
            // copies through ShelfSearch::kMatchFunction, and everything of
            // it before its order.
            std::string select;
            std::string page;
        };
        MemorySearch memory;
        qint64 offset = 0;

        // The parts that page() joins into the other walks of the same rows:
        // keyset steps from a known page's first or last row, and the walk
        // from the end. `select` is everything of `page` before its
        // " ORDER BY" (prefix, " SELECT b.* ", source, " WHERE ", the
        // conditions), `selectFromMatches` the same of `pageFromMatches`;
        // the order is `sortKey` (with `sortCollate`) in `sortAscending`
        // direction, then b.id ascending.
        std::string select;
        std::string selectFromMatches;
        std::string sortKey;
        std::string sortCollate;
        bool sortAscending = false;

        // The bound values of both statements for a run at `nowMs`; the page
        // statement takes pageValues().
        std::vector<SqlValue> countValues(qint64 nowMs) const;
        std::vector<SqlValue> pageValues(qint64 nowMs) const;
    };

    explicit ShelfQueryService(AppDatabase &database);

    // Raises ArgumentError "Invalid shelf page." at once for an offset below 0.
    // The first page comes after the first run; a new one after every write
    // to books. Count and rows are read in one transaction (one job). Also
    // brings stale shelf facts up to date in the background, once the
    // database's shelves have asked for no page for a while (see
    // ShelfFacts::kBackgroundDelayMs).
    WatchStream<ShelfPage> watch(const ShelfQuery &query);

    // How the search, the extension filters and the value switch are
    // answered: from the stored shelf facts (see ShelfFacts), or from every
    // copy's row, records and value directly. Both give the same copies; the
    // direct form serves as their reference.
    enum class Evaluation { facts, direct };

    // The statements for a query; ArgumentError for an offset below 0.
    static Statements build(const ShelfQuery &query, Evaluation evaluation = Evaluation::facts);
    // What one database's shelves learnt from the pages they read: each
    // query's total and the first and last rows of the pages served. It
    // holds only while nothing at all has been written to the file since it
    // was learnt (see page()). One per database; the page jobs share it.
    class PageMemory;

    // One page at `nowMs`, in its own transaction (or the caller's). With a
    // memory, and in a transaction of its own, it re-uses the query's total
    // and reaches the page from a known neighbour (or from the nearer end)
    // instead of walking every row before it; the rows are exactly those of
    // the plain statement.
    static ShelfPage page(Connection &c, const Statements &statements, qint64 nowMs,
                          PageMemory *memory = nullptr);

    // How the last page() with a memory reached its rows (for tests and the
    // benchmark): how many rows it walked past and whether it counted.
    struct Walk {
        enum class Path { none, offset, fromEnd, afterPage, beforePage, anchor };
        Path path = Path::none;
        qint64 skipped = 0;
        bool counted = false;
    };
    static Walk lastWalk(const PageMemory &memory);
    // A far jump that would walk past more rows than kAnchorsFrom first notes
    // the key of every kAnchorEvery-th row of the query (one walk over all
    // its rows, kept until the next write); later jumps start from the
    // nearest such row.
    static constexpr qint64 kAnchorEvery = 500;
    static constexpr qint64 kAnchorsFrom = 2000;
    // The memory of a database, made on first use; it lives as long as the
    // database.
    static std::shared_ptr<PageMemory> memoryOf(AppDatabase &database);

private:
    AppDatabase *m_db;
};

} // namespace veltrane
