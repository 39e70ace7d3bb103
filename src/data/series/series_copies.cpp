/*
 * Reads the live copies that have a series, filling only the columns the series screen needs. The
 * SELECT lists every books column in table order, with constants in place of the unwanted ones, so
 * BooksTable::readAll can decode the rows unchanged. The watch runs the same read again for the
 * books table.
 */
#include "data/series/series_copies.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"

#include <algorithm>
#include <cstring>

namespace veltrane {

const std::array<const char *, 10> &SeriesCopies::columns()
{
    // Only membership counts here, since the statement takes its order from BooksTable::columns().
    // A name added here but not to the index would make SQLite fetch the table row for every copy.
    static const std::array<const char *, 10> names{"series",   "series_index", "id",
                                                    "title",    "list",         "ownership_state",
                                                    "status",   "cover_url",    "local_cover_path",
                                                    "deleted"};
    return names;
}

const std::string &SeriesCopies::selectStatement()
{
    // Every column of books in its place, so the one row decoder (with its
    // checks) reads it; the columns not read come as their empty value.
    static const std::string sql = [] {
        const auto &read = columns();
        std::string out = "SELECT ";
        bool first = true;
        for (const BooksColumn &column : BooksTable::columns()) {
            if (!first)
                out += ", ";
            first = false;
            const bool wanted = std::any_of(read.begin(), read.end(),
                                            [&](const char *name) { return std::strcmp(name, column.name) == 0; });
            // The placeholder has to suit the decoder: NULL where the column allows it, otherwise
            // '' for a definition with TEXT between spaces, otherwise 0. The alias keeps the
            // column's own name in the result.
            if (wanted)
                out += column.name;
            else if (column.nullable)
                out += std::string("NULL AS ") + column.name;
            else if (std::strstr(column.definition, " TEXT ") != nullptr)
                out += std::string("'' AS ") + column.name;
            else
                out += std::string("0 AS ") + column.name;
        }
        out += " FROM books WHERE deleted = 0 AND series IS NOT NULL";
        return out;
    }();
    return sql;
}

QList<Book> SeriesCopies::read(Connection &c)
{
    Statement s = c.query(selectStatement());
    return BooksTable::readAll(s);
}

WatchStream<QList<Book>> SeriesCopies::watch(AppDatabase &db)
{
    return db.watch<QList<Book>>({QString::fromLatin1(BooksTable::tableName)}, &SeriesCopies::read);
}

} // namespace veltrane
