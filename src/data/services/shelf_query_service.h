#pragma once

// Turns a ShelfQuery into SQL over books joined with the copy extension
// records and watches it: a new page after every committed write to books.

#include "data/db/sql_value.h"
#include "data/db/watch.h"
#include "data/models/shelf_query.h"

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

    // The statements of one query. Every outside value is bound; `values`
    // are the condition values in parameter order. With `unvalued` the
    // statements start with InventoryValueSql::cte(), whose parameter (the
    // current time in epoch milliseconds) comes before them.
    struct Statements {
        std::string count; // "... SELECT COUNT(*) AS total ..."
        std::string page;  // "... SELECT b.* ... LIMIT ? OFFSET ?"
        std::vector<SqlValue> values;
        bool needsTime = false;
        qint64 offset = 0;

        // The bound values of both statements for a run at `nowMs`; the page
        // statement takes pageValues().
        std::vector<SqlValue> countValues(qint64 nowMs) const;
        std::vector<SqlValue> pageValues(qint64 nowMs) const;
    };

    explicit ShelfQueryService(AppDatabase &database);

    // Raises ArgumentError "Invalid shelf page." at once for an offset below 0.
    // The first page comes after the first run; a new one after every write
    // to books. Count and rows are read in one transaction (one job).
    WatchStream<ShelfPage> watch(const ShelfQuery &query);

    // The statements for a query; ArgumentError for an offset below 0.
    static Statements build(const ShelfQuery &query);
    // One page at `nowMs`, in its own transaction (or the caller's).
    static ShelfPage page(Connection &c, const Statements &statements, qint64 nowMs);

private:
    AppDatabase *m_db;
};

} // namespace veltrane
