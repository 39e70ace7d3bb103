#pragma once

// The table code of books: its columns, converters, row mapping, validation
// and the typed queries. The queries are synchronous functions on a
// Connection, so an operation running inside another's transaction calls
// them with the Connection it was given (AppDatabase offers asynchronous
// forms for callers outside a transaction).

#include "data/db/connection.h"
#include "data/models/book.h"
#include "data/models/book_columns.h"

#include <QList>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

class BooksTable {
public:
    static constexpr const char *tableName = "books";

    // The 28 columns in declaration order (the order of Book's fields):
    // kBookColumns.
    static const std::array<BooksColumn, 28> &columns();
    // The primary key: {"id"}.
    static QStringList primaryKey() { return {QStringLiteral("id")}; }
    // "CREATE TABLE IF NOT EXISTS books (...)" with every column.
    static std::string createStatement();
    // "ALTER TABLE books ADD COLUMN <definition>" for the named column.
    static std::string addColumnStatement(std::string_view column);

    // Converters. Enumerations are stored as their index; an index outside
    // the values raises RangeError.
    static qint64 listToSql(BookList v) { return enumIndex(v); }
    static qint64 statusToSql(ReadingStatus v) { return enumIndex(v); }
    static qint64 ownershipStateToSql(OwnershipState v) { return enumIndex(v); }
    // created_at: epoch milliseconds to whole seconds (remainder dropped) and back.
    static qint64 createdAtFromSql(qint64 seconds) { return veltrane::createdAtFromSql(seconds); }
    // authors and categories hold their names joined with ", ".
    static QString joinNames(const QStringList &names) { return names.join(QStringLiteral(", ")); }

    // Reads one result row into a Book, each column by name; with a prefix
    // "b" the columns are read as "b.id", "b.uuid", ... (alias them so in a
    // join). NULL in a column that allows none, a value of the wrong storage
    // class or an enumeration index out of range raises FormatError.
    static Book map(const Statement &row, std::string_view prefix = {});

    // Finds the column positions once per statement; use it for many rows.
    class RowReader {
    public:
        RowReader(const Statement &row, std::string_view prefix = {});
        Book read(const Statement &row) const;

    private:
        std::array<int, 28> m_index{};
    };
    // Every remaining row of the statement as a Book.
    static QList<Book> readAll(Statement &statement, std::string_view prefix = {});

    // Checks a row before it is written (insert or whole-row replace): a NOT
    // NULL column carried with an explicit NULL fails, a row without title
    // fails. Raises InvalidDataError naming the row (rowText) and, one line
    // per failing column in column order, the field and the reason.
    // The row's text is only built when the row fails.
    static void validateIntegrity(const ColumnValues &row, const std::function<QString()> &rowText);
    static void validateIntegrity(const ColumnValues &row, const QString &rowText)
    {
        validateIntegrity(row, [&rowText] { return rowText; });
    }

    // --- Typed queries ("live" means deleted = 0) ------------------------------
    static std::optional<Book> getById(Connection &c, qint64 id);
    // Removed copies included.
    static std::optional<Book> getByUuid(Connection &c, const QString &uuid);
    static QList<Book> getAllLive(Connection &c);
    // The rows of watchBooks: live copies of the list, for the library only
    // active ones; newest created_at first.
    static QList<Book> listBooks(Connection &c, BookList list);
    // Live copy whose isbn equals the text exactly; the first one only.
    static std::optional<Book> findByIsbn(Connection &c, const QString &isbn);
    // The rows of watchSeriesBooks: live copies with a series.
    static QList<Book> seriesBooks(Connection &c);
    // Validates, fills in a fresh UUID v4 when uuid is absent, inserts and
    // returns the new id; marks books changed. A repeated uuid fails with the
    // unique index's SqliteError.
    static qint64 insertBook(Connection &c, const BooksCompanion &row);
    // Validates and replaces every column but id of the row with book.id;
    // true when a row was changed (then books is marked changed).
    static bool updateBook(Connection &c, const Book &book);
};

} // namespace veltrane
