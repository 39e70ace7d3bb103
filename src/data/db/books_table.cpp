/*
 * Turns rows of books into Book objects and back, with SQL built from the column list in kColumns.
 * Reads go through a RowReader, which finds each column by name and then checks the value's
 * presence, storage class and range, so a damaged row raises FormatError instead of giving a
 * half-filled Book. Writes become ColumnValues, pass validateIntegrity before any SQL runs, and
 * mark books as changed once rows were written. No function here opens a transaction: each works
 * in whatever transaction the given Connection has open.
 */
#include "data/db/books_table.h"

#include "util/crypto.h"
#include "util/errors.h"

#include <unordered_map>

namespace veltrane {

namespace {

// The table's columns are Book's stored form (data/models/book_columns.h).
constexpr const std::array<BooksColumn, 28> &kColumns = kBookColumns;

// The column names as views, their lengths counted once.
const std::array<QLatin1String, 28> kNames = [] {
    std::array<QLatin1String, 28> out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = QLatin1String(kColumns[i].name);
    return out;
}();
// The same number as cTitle in Col: id 0, uuid 1, isbn 2, title 3. A column inserted before title
// moves both.
constexpr std::size_t kTitle = 3;
const QString kBooks = QStringLiteral("books");

// Each value indexes both kColumns (for names in error messages) and RowReader::m_index, so the
// order must match kBookColumns exactly, from cId = 0 to cDirty = 27. With the two out of step,
// read() would put one column's value into another field.
enum Col {
    cId, cUuid, cIsbn, cTitle, cAuthors, cDescription, cPublisher, cPublishedDate, cPageCount,
    cCategories, cCoverUrl, cLocalCoverPath, cList, cStatus, cRating, cNotes, cCreatedAt, cSeries,
    cSeriesIndex, cTargetPrice, cEstimatedValue, cOwnershipState, cAcquiredAt, cReadingStartedAt,
    cReadingFinishedAt, cUpdatedAt, cDeleted, cDirty
};

// The phrase in what completes the sentence, as in "The stored book row holds no text in column
// title." col is a Col value, not a position in the result.
[[noreturn]] void badColumn(int col, const char *what)
{
    throw FormatError(QStringLiteral("The stored book row %1 in column %2.")
                          .arg(QLatin1String(what), QLatin1String(kColumns[std::size_t(col)].name)));
}

void requirePresent(const Statement &s, int at, int col)
{
    if (s.isNull(at))
        badColumn(col, "has no value");
}

// SQLite would convert silently, reading the text "abc" as 0, so the storage class is tested
// before the value is fetched. In these helpers at is the position in the result row and col only
// names the column in errors.
qint64 intAt(const Statement &s, int at, int col)
{
    requirePresent(s, at, col);
    if (s.type(at) != SqlType::integer)
        badColumn(col, "holds no integer");
    return s.int64(at);
}
std::optional<qint64> optIntAt(const Statement &s, int at, int col)
{
    if (s.isNull(at))
        return std::nullopt;
    return intAt(s, at, col);
}
QString columnTextAt(const Statement &s, int at, int col)
{
    requirePresent(s, at, col);
    if (s.type(at) != SqlType::text)
        badColumn(col, "holds no text");
    return s.text(at);
}
std::optional<QString> optTextAt(const Statement &s, int at, int col)
{
    if (s.isNull(at))
        return std::nullopt;
    return columnTextAt(s, at, col);
}
// SQLite can hold a whole number such as 4 as an integer, so both numeric classes are accepted and
// 4 reads as 4.0.
std::optional<double> optRealAt(const Statement &s, int at, int col)
{
    if (s.isNull(at))
        return std::nullopt;
    if (s.type(at) != SqlType::real && s.type(at) != SqlType::integer)
        badColumn(col, "holds no number");
    return s.real(at);
}
// Only 0 and 1 pass; a stored 2 raises FormatError rather than counting as true.
bool boolAt(const Statement &s, int at, int col)
{
    const qint64 v = intAt(s, at, col);
    if (v != 0 && v != 1)
        badColumn(col, "holds no boolean");
    return v == 1;
}
template <typename E>
E enumAt(const Statement &s, int at, int col)
{
    // The range is tested before the cast, so no value without a name gets into a Book. With three
    // names, 0 to 2 pass, while -1 and 3 raise.
    const qint64 v = intAt(s, at, col);
    if (v < 0 || v >= qint64(EnumInfo<E>::names.size()))
        badColumn(col, "holds an index outside its enumeration");
    return static_cast<E>(v);
}

constexpr const char *kSelect = "SELECT * FROM books ";

// Takes at most one row and ignores the rest. The caller's Statement stays on that row until it is
// destroyed, which resets it.
std::optional<Book> firstBook(Statement &s)
{
    if (!s.step())
        return std::nullopt;
    return BooksTable::map(s);
}

} // namespace

const std::array<BooksColumn, 28> &BooksTable::columns() { return kBookColumns; }

// Has no effect on a table that already exists, even one that lacks newer columns; those are added
// with addColumnStatement.
std::string BooksTable::createStatement()
{
    std::string sql = "CREATE TABLE IF NOT EXISTS books (";
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i)
            sql += ", ";
        sql += kColumns[i].definition;
    }
    sql += ")";
    return sql;
}

std::string BooksTable::addColumnStatement(std::string_view column)
{
    // The caller's name is only compared; the text put into the SQL is the definition from
    // kColumns. An unknown name raises ArgumentError.
    for (const auto &c : kColumns) {
        if (column == c.name)
            return std::string("ALTER TABLE books ADD COLUMN ") + c.definition;
    }
    throw ArgumentError(QStringLiteral("books has no column %1.")
                            .arg(QString::fromUtf8(column.data(), qsizetype(column.size()))));
}

// A column missing from the result raises SqliteError here, before any value is read. The
// positions hold only for statements with the same result columns in the same order.
BooksTable::RowReader::RowReader(const Statement &row, std::string_view prefix)
{
    std::string name;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        name.clear();
        if (!prefix.empty()) {
            name.append(prefix);
            name.push_back('.');
        }
        name.append(kColumns[i].name);
        m_index[i] = row.requireColumn(name);
    }
}

// The statement must stand on a row, that is, its last step() returned true. The query may list
// its columns in any order, because x maps each Col value to its position.
Book BooksTable::RowReader::read(const Statement &s) const
{
    const auto &x = m_index;
    Book b;
    b.id = intAt(s, x[cId], cId);
    b.uuid = columnTextAt(s, x[cUuid], cUuid);
    b.isbn = optTextAt(s, x[cIsbn], cIsbn);
    b.title = columnTextAt(s, x[cTitle], cTitle);
    b.authors = columnTextAt(s, x[cAuthors], cAuthors);
    b.description = optTextAt(s, x[cDescription], cDescription);
    b.publisher = optTextAt(s, x[cPublisher], cPublisher);
    b.publishedDate = optTextAt(s, x[cPublishedDate], cPublishedDate);
    b.pageCount = optIntAt(s, x[cPageCount], cPageCount);
    b.categories = columnTextAt(s, x[cCategories], cCategories);
    b.coverUrl = optTextAt(s, x[cCoverUrl], cCoverUrl);
    b.localCoverPath = optTextAt(s, x[cLocalCoverPath], cLocalCoverPath);
    b.list = enumAt<BookList>(s, x[cList], cList);
    b.status = enumAt<ReadingStatus>(s, x[cStatus], cStatus);
    b.rating = optRealAt(s, x[cRating], cRating);
    b.notes = optTextAt(s, x[cNotes], cNotes);
    // created_at is stored in seconds and converted here; the other integer times are taken as
    // stored.
    b.createdAt = createdAtFromSql(intAt(s, x[cCreatedAt], cCreatedAt));
    b.series = optTextAt(s, x[cSeries], cSeries);
    b.seriesIndex = optRealAt(s, x[cSeriesIndex], cSeriesIndex);
    b.targetPrice = optRealAt(s, x[cTargetPrice], cTargetPrice);
    b.estimatedValue = optRealAt(s, x[cEstimatedValue], cEstimatedValue);
    b.ownershipState = enumAt<OwnershipState>(s, x[cOwnershipState], cOwnershipState);
    b.acquiredAt = optIntAt(s, x[cAcquiredAt], cAcquiredAt);
    b.readingStartedAt = optIntAt(s, x[cReadingStartedAt], cReadingStartedAt);
    b.readingFinishedAt = optIntAt(s, x[cReadingFinishedAt], cReadingFinishedAt);
    b.updatedAt = intAt(s, x[cUpdatedAt], cUpdatedAt);
    b.deleted = boolAt(s, x[cDeleted], cDeleted);
    b.dirty = boolAt(s, x[cDirty], cDirty);
    return b;
}

Book BooksTable::map(const Statement &row, std::string_view prefix)
{
    return RowReader(row, prefix).read(row);
}

QList<Book> BooksTable::readAll(Statement &statement, std::string_view prefix)
{
    QList<Book> out;
    std::optional<RowReader> reader;
    while (statement.step()) {
        // The reader is made after the first step because that step may recompile a cached SELECT
        // * after a schema change and so alter its columns. An empty result needs no lookup at
        // all.
        if (!reader)
            reader.emplace(statement, prefix);
        out.append(reader->read(statement));
    }
    return out;
}

void BooksTable::validateIntegrity(const ColumnValues &row, const std::function<QString()> &rowText)
{
    // Rows made by Book and BooksCompanion list their columns in column
    // order, so one forward walk finds them; other orders are searched.
    QStringList problems;
    // next moves only on a match. For a row holding uuid and title: id matches nothing, uuid
    // matches and next becomes 1, isbn does not match row[1], title does and next becomes 2.
    std::size_t next = 0;
    for (const auto &column : kColumns) {
        const std::size_t i = std::size_t(&column - kColumns.data());
        const SqlValue *value = nullptr;
        if (next < row.size() && row[next].first == kNames[i]) {
            value = &row[next++].second;
        } else {
            // Also runs for each column the row leaves out, and then finds nothing; value stays
            // null, which means absent, unlike a value that holds SQL NULL.
            for (const auto &[name, v] : row) {
                if (name == kNames[i]) {
                    value = &v;
                    break;
                }
            }
        }
        // Problems are collected rather than thrown one by one, so a single error lists them all.
        // A title given as null is reported here if the column forbids it, and a title left out by
        // the next branch.
        if (value && isSqlNull(*value) && !column.nullable)
            problems << QLatin1String(column.field) + QStringLiteral(": null is not allowed here");
        else if (!value && i == kTitle)
            problems << QLatin1String(column.field) + QStringLiteral(": a value is required but missing");
    }
    if (problems.isEmpty())
        return;
    throw InvalidDataError(QStringLiteral("Invalid book row %1:\n").arg(rowText()) +
                           problems.join(QLatin1Char('\n')));
}

// Does not test deleted, so a removed copy is found too.
std::optional<Book> BooksTable::getById(Connection &c, qint64 id)
{
    Statement s = c.query(std::string(kSelect) + "WHERE id = ?", id);
    return firstBook(s);
}

std::optional<Book> BooksTable::getByUuid(Connection &c, const QString &uuid)
{
    Statement s = c.query(std::string(kSelect) + "WHERE uuid = ?", uuid);
    return firstBook(s);
}

// Without ORDER BY the order of the rows is up to SQLite; callers must not rely on it.
QList<Book> BooksTable::getAllLive(Connection &c)
{
    Statement s = c.query(std::string(kSelect) + "WHERE deleted = 0");
    return readAll(s);
}

// created_at has whole seconds only, so books created within the same second have no fixed order
// among themselves.
QList<Book> BooksTable::listBooks(Connection &c, BookList list)
{
    if (list == BookList::library) {
        Statement s = c.query(std::string(kSelect) +
                                  "WHERE list = ? AND deleted = 0 AND ownership_state = ? "
                                  "ORDER BY created_at DESC",
                              listToSql(list), ownershipStateToSql(OwnershipState::active));
        return readAll(s);
    }
    Statement s = c.query(std::string(kSelect) + "WHERE list = ? AND deleted = 0 ORDER BY created_at DESC",
                          listToSql(list));
    return readAll(s);
}

// The text is compared as it stands, so an ISBN with hyphens does not find one stored without
// them. When several live copies match, which one is returned is not fixed.
std::optional<Book> BooksTable::findByIsbn(Connection &c, const QString &isbn)
{
    Statement s = c.query(std::string(kSelect) + "WHERE isbn = ? AND deleted = 0 LIMIT 1", isbn);
    return firstBook(s);
}

QList<Book> BooksTable::seriesBooks(Connection &c)
{
    Statement s = c.query(std::string(kSelect) + "WHERE deleted = 0 AND series IS NOT NULL");
    return readAll(s);
}

qint64 BooksTable::insertBook(Connection &c, const BooksCompanion &row)
{
    // The uuid is filled into a copy, so the caller's row stays without it; a caller that needs
    // the uuid reads the book back by the returned id.
    BooksCompanion filled = row;
    if (!filled.uuid.present())
        filled.uuid = uuidV4();
    const ColumnValues columns = filled.toColumns();
    validateIntegrity(columns, [&filled] { return filled.toString(); });

    // One statement text per set of present columns; names come from
    // kColumns only, values are bound.
    // toColumns lists the present columns in column order.
    quint32 mask = 0;
    // One bit per column; 28 columns fit into the 32 bits. A row with uuid and title sets bits 1
    // and 3, so mask is 2 + 8 = 10. at never moves back, which is why the entries must come in
    // column order.
    std::size_t at = 0;
    for (const auto &entry : columns) {
        while (at < kColumns.size() && entry.first != kNames[at])
            ++at;
        Q_ASSERT(at < kColumns.size());
        mask |= 1u << at;
    }
    // One map per thread needs no lock, and the texts depend on the columns alone, so several
    // connections can share them. An empty string means this mask has no text yet. Mask 10 gives
    // INSERT INTO books (uuid, title) VALUES (?, ?).
    thread_local std::unordered_map<quint32, std::string> statements;
    std::string &sql = statements[mask];
    if (sql.empty()) {
        std::string names;
        std::string marks;
        for (std::size_t i = 0; i < kColumns.size(); ++i) {
            if (!(mask & (1u << i)))
                continue;
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += kColumns[i].name;
            marks += "?";
        }
        sql = "INSERT INTO books (" + names + ") VALUES (" + marks + ")";
    }
    Statement insert = c.prepare(sql);
    // Parameters count from 1, hence the increment before use. Values meet their names only
    // because the entries and the text above both follow column order.
    int index = 0;
    for (const auto &entry : columns)
        insert.bind(++index, entry.second);
    insert.run();
    // run() throws on failure, so a failed insert leaves no mark. The id belongs to the
    // connection's latest insert and must be read before another one runs.
    c.markChanged(kBooks);
    return c.lastInsertRowId();
}

// Writes the whole row, so a Book read earlier and saved now overwrites what others changed in
// between.
bool BooksTable::updateBook(Connection &c, const Book &book)
{
    const ColumnValues columns = book.toColumns(false);
    validateIntegrity(columns, [&book] { return book.toString(); });

    std::string sql = "UPDATE books SET ";
    std::vector<SqlValue> values;
    values.reserve(columns.size());
    bool first = true;
    for (const auto &[name, value] : columns) {
        if (name == QLatin1String("id"))
            continue;
        if (!first)
            sql += ", ";
        first = false;
        sql += name.toStdString() + " = ?";
        values.push_back(value);
    }
    sql += " WHERE id = ?";
    // The id comes last because its placeholder, in the WHERE clause, is the last one in the text.
    values.emplace_back(book.id);
    const int changed = c.executeValues(sql, values);
    // SQLite counts the rows the WHERE clause matched, even if the new values equal the old.
    // Saving an unchanged Book therefore returns true and marks the table; 0 means no row has this
    // id.
    if (changed > 0)
        c.markChanged(kBooks);
    return changed > 0;
}

} // namespace veltrane
