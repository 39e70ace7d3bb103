// Adding copies (by hand, from a lookup, from an import row), the search for
// a live copy of the same edition and the merge of looked-up metadata.

#include "data/books/book_repository.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/models/book_info.h"
#include "data/models/isbn.h"
#include "data/books/book_repository_internal.h"
#include "data/outbox/book_sync_store.h"
#include "data/books/series_parser.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"

#include <limits>


namespace veltrane {

namespace {

template <typename T>
std::optional<T> givenOr(const std::optional<T> &given, const std::optional<T> &parsed)
{
    return given ? given : parsed;
}

Json jsonOf(const std::optional<QString> &v) { return v ? Json(toStd(*v)) : Json(nullptr); }
Json jsonOf(const QString &v) { return toStd(v); }
Json jsonOf(const std::optional<qint64> &v) { return v ? Json(*v) : Json(nullptr); }
Json jsonOf(const std::optional<double> &v) { return v ? Json(*v) : Json(nullptr); }

bool isEmptyValue(const Json &v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// How far the legacy ISBN repair has got on this connection: the highest books
// id it has gone through. It lives in the connection's temporary schema, so it
// lasts exactly as long as the opened database and rolls back with the repair
// that wrote it. Copies are never deleted from books and their ids only grow,
// and every add, patch and server copy writes its local state itself; so the
// rows at or below that id keep theirs, and a later repair need only look at
// rows added since (by a writer that left the local state out).
std::optional<qint64> repairedUpTo(Connection &c)
{
    c.exec("CREATE TEMP TABLE IF NOT EXISTS legacy_isbn_repair(up_to INTEGER NOT NULL)");
    return c.queryInt64("SELECT up_to FROM temp.legacy_isbn_repair");
}

void setRepairedUpTo(Connection &c, qint64 id)
{
    c.exec("DELETE FROM temp.legacy_isbn_repair");
    c.execute("INSERT INTO temp.legacy_isbn_repair(up_to) VALUES(?)", id);
}

// Gives the live copies with an id above `after` that lack a local-state row
// one; the number given.
int fillLocalState(Connection &c, qint64 after)
{
    struct Missing {
        QString uuid;
        std::optional<QString> isbn;
    };
    const auto missing = c.queryList(
        "SELECT b.uuid,b.isbn FROM books b LEFT JOIN book_local_state s ON s.uuid=b.uuid "
        "WHERE s.uuid IS NULL AND b.deleted=0 AND b.id>?",
        [](Statement &s) { return Missing{s.text(0), s.optionalText(1)}; }, after);
    int filled = 0;
    for (const Missing &m : missing)
        filled += c.execute("INSERT OR IGNORE INTO book_local_state(uuid,canonical_isbn,original_isbn) VALUES(?,?,?)",
                            m.uuid, canonicalIsbn13(m.isbn), m.isbn);
    return filled;
}

// The repair as a duplicate search runs it: the whole table once per opened
// database (an older file's copies), afterwards only the rows added since.
// A search per added ISBN on a large library would otherwise walk every copy
// each time. True when a row was filled.
bool repairSinceLastPass(Connection &c)
{
    return c.transaction([&] {
        const std::optional<qint64> upTo = repairedUpTo(c);
        const qint64 top = c.queryInt64("SELECT MAX(id) FROM books").value_or(0);
        if (upTo && *upTo >= top)
            return false;
        const int filled = fillLocalState(c, upTo.value_or(std::numeric_limits<qint64>::min()));
        setRepairedUpTo(c, top);
        return filled > 0;
    });
}

// insertCopy's writes, for a caller whose own savepoint already makes them
// one unit. The copy queued is the row as written over the columns'
// defaults (which Book's own defaults are): read back, it is the same.
qint64 insertCopyWrites(Connection &c, BooksCompanion row)
{
    if (!row.uuid.present())
        row.uuid = uuidV4();
    const qint64 id = BooksTable::insertBook(c, row);
    Book stored = Book().copyWith(row);
    stored.id = id;
    // A new copy sends every synced field; none of them becomes protected.
    BookSyncStore::enqueueNewCopy(c, stored);
    return id;
}

// The insert form of an import row.
BooksCompanion importedRow(const ImportedBookRow &r)
{
    const SeriesParse parsed = parseSeriesFromTitle(r.title);
    BooksCompanion optional;
    optional.isbn = r.isbn;
    optional.status = r.status;
    optional.rating = r.rating;
    optional.coverUrl = r.coverUrl;
    optional.notes = r.notes;
    optional.publisher = r.publisher;
    optional.publishedDate = r.publishedDate;
    optional.pageCount = r.pageCount;
    optional.authors = r.authors.value_or(QString());
    optional.categories = r.categories.value_or(QString());
    optional.series = parsed.series;
    optional.seriesIndex = parsed.number;
    optional.updatedAt = repository_detail::currentTimeMs();
    BooksCompanion row = BooksCompanion::insert(r.title, r.list, true, optional);
    if (row.isbn.present())
        repository_detail::checkIsbn(row.isbn.value());
    return row;
}

constexpr const char *kDuplicateByLocalState =
    "SELECT b.uuid FROM books b JOIN book_local_state s ON s.uuid=b.uuid "
    "WHERE s.canonical_isbn=? AND b.deleted=0 ORDER BY b.id LIMIT 1";
constexpr const char *kDuplicateByIsbn = "SELECT 1 FROM books WHERE isbn = ? AND deleted = 0 LIMIT 1";

} // namespace

qint64 BookRepository::insertCopy(Connection &c, const BooksCompanion &row)
{
    if (row.isbn.present())
        repository_detail::checkIsbn(row.isbn.value());
    return c.transaction([&] { return insertCopyWrites(c, row); });
}

qint64 BookRepository::addManual(Connection &c, const ManualBookEntry &e)
{
    const SeriesParse parsed = parseSeriesFromTitle(e.title);
    BooksCompanion optional;
    optional.isbn = e.isbn;
    optional.authors = e.authors;
    optional.categories = e.categories;
    optional.description = e.description;
    optional.notes = e.notes;
    optional.publisher = e.publisher;
    optional.publishedDate = e.publishedDate;
    optional.pageCount = e.pageCount;
    optional.localCoverPath = e.localCoverPath;
    optional.coverUrl = e.coverUrl;
    optional.series = givenOr(e.series, parsed.series);
    optional.seriesIndex = givenOr(e.seriesIndex, parsed.number);
    optional.updatedAt = repository_detail::currentTimeMs();
    return insertCopy(c, BooksCompanion::insert(e.title, e.list, true, optional));
}

AddBookResult BookRepository::addManualResult(Connection &c, const ManualBookEntry &entry, bool allowDuplicate)
{
    return c.transaction([&] {
        if (!allowDuplicate) {
            if (const auto duplicate = findDuplicate(c, entry.isbn, true))
                return AddBookResult(duplicate->id, false);
        }
        return AddBookResult(addManual(c, entry), true);
    });
}

qint64 BookRepository::addFromInfo(Connection &c, const BookInfo &info, BookList list)
{
    const SeriesParse parsed = parseSeriesFromTitle(info.title());
    BooksCompanion optional;
    optional.isbn = info.isbn();
    optional.description = info.description();
    optional.publisher = info.publisher();
    optional.publishedDate = info.publishedDate();
    optional.pageCount = info.pageCount();
    optional.coverUrl = info.coverUrl();
    optional.authors = BooksTable::joinNames(info.authors());
    optional.categories = BooksTable::joinNames(info.categories());
    optional.series = givenOr(info.series(), parsed.series);
    optional.seriesIndex = givenOr(info.seriesNumber(), parsed.number);
    optional.updatedAt = repository_detail::currentTimeMs();
    return insertCopy(c, BooksCompanion::insert(info.title(), list, true, optional));
}

AddBookResult BookRepository::addFromInfoResult(Connection &c, const BookInfo &info, BookList list,
                                                bool allowDuplicate)
{
    return c.transaction([&] {
        if (!allowDuplicate) {
            if (const auto duplicate = findDuplicate(c, info.isbn(), true))
                return AddBookResult(duplicate->id, false);
        }
        return AddBookResult(addFromInfo(c, info, list), true);
    });
}

bool BookRepository::importBook(Connection &c, const ImportedBookRow &r, bool repairLegacyIndex)
{
    return c.transaction([&] {
        if (canonicalIsbn13(r.isbn) && findDuplicate(c, r.isbn, repairLegacyIndex))
            return false;
        // This savepoint already holds the insert together: a nested one per
        // row costs a savepoint and its release in every row of a batch.
        insertCopyWrites(c, importedRow(r));
        return true;
    });
}

// The two look-ups of findDuplicate(isbn, false), answering only whether
// there is one.
struct BookRepository::ImportBatch::Lookups {
    Statement byLocalState;
    Statement byIsbn;
};

BookRepository::ImportBatch::ImportBatch(Connection &c)
    : m_c(c), m_lookups(new Lookups{c.prepare(kDuplicateByLocalState), c.prepare(kDuplicateByIsbn)})
{
}

BookRepository::ImportBatch::~ImportBatch() = default;

bool BookRepository::ImportBatch::add(const ImportedBookRow &r)
{
    if (const std::optional<QString> canonical = canonicalIsbn13(r.isbn)) {
        for (Statement *lookup : {&m_lookups->byLocalState, &m_lookups->byIsbn}) {
            lookup->reset();
            lookup->bind(1, *canonical);
            const bool found = lookup->step();
            lookup->reset();
            if (found)
                return false;
        }
    }
    insertCopyWrites(m_c, importedRow(r));
    return true;
}

std::optional<Book> BookRepository::findDuplicate(Connection &c, const std::optional<QString> &isbn,
                                                  bool repairLegacyIndex)
{
    const std::optional<QString> canonical = canonicalIsbn13(isbn);
    if (!canonical)
        return std::nullopt;
    const std::optional<QString> uuid =
        c.queryText("SELECT b.uuid FROM books b JOIN book_local_state s ON s.uuid=b.uuid "
                    "WHERE s.canonical_isbn=? AND b.deleted=0 ORDER BY b.id LIMIT 1",
                    *canonical);
    if (uuid) {
        if (auto book = BooksTable::getByUuid(c, *uuid))
            return book;
    }
    if (auto exact = BooksTable::findByIsbn(c, *canonical))
        return exact;
    // Without a filled row the search again would miss as well.
    if (repairLegacyIndex && repairSinceLastPass(c))
        return findDuplicate(c, canonical, false);
    return std::nullopt;
}

void BookRepository::repairLegacyIsbnIndex(Connection &c)
{
    // A walk of the whole table before each batch made an import quadratic
    // (a 64,000-row import: 0.7 ms a row, nearly all of it here).
    repairSinceLastPass(c);
}

bool BookRepository::mergeLookupMetadata(Connection &c, const Book &copy, const BookInfo &info)
{
    return c.transaction([&] {
        const std::optional<Book> row = BooksTable::getByUuid(c, copy.uuid);
        if (!row || row->deleted)
            return false;
        const std::optional<QString> rowIsbn = canonicalIsbn13(row->isbn);
        // The ISBN was edited since the lookup began.
        if (rowIsbn != canonicalIsbn13(copy.isbn))
            return false;
        const std::optional<QString> infoIsbn = canonicalIsbn13(info.isbn());
        if (rowIsbn && infoIsbn && *rowIsbn != *infoIsbn)
            return false;

        const SeriesParse parsed = parseSeriesFromTitle(info.title());
        const std::pair<const char *, Json> candidates[] = {
            {"authors", jsonOf(BooksTable::joinNames(info.authors()))},
            {"description", jsonOf(info.description())},
            {"publisher", jsonOf(info.publisher())},
            {"publishedDate", jsonOf(info.publishedDate())},
            {"pageCount", jsonOf(info.pageCount())},
            {"categories", jsonOf(BooksTable::joinNames(info.categories()))},
            {"coverUrl", jsonOf(info.coverUrl())},
            {"series", jsonOf(givenOr(info.series(), parsed.series))},
            {"seriesIndex", jsonOf(givenOr(info.seriesNumber(), parsed.number))},
        };
        const QStringList protectedKeys = BookSyncStore::protectedFields(c, copy.uuid);
        const Json stored = row->toJson();
        Json patch = Json::object();
        for (const auto &[key, value] : candidates) {
            if (protectedKeys.contains(QLatin1String(key)))
                continue;
            const auto it = stored.find(key);
            if (it != stored.end() && !isEmptyValue(*it))
                continue;
            if (isEmptyValue(value))
                continue;
            patch[key] = value;
        }
        return applyPatch(c, copy.uuid, patch, std::nullopt, false);
    });
}

// --- asynchronous forms ----------------------------------------------------------------
// Plain functions returning a task that awaits the job (see book_repository.cpp).

QCoro::Task<qint64> BookRepository::addManual(ManualBookEntry entry)
{
    return toTask(m_db->run([entry](Connection &c) { return addManual(c, entry); }));
}

QCoro::Task<AddBookResult> BookRepository::addManualResult(ManualBookEntry entry, bool allowDuplicate)
{
    return toTask(m_db->run(
        [entry, allowDuplicate](Connection &c) { return addManualResult(c, entry, allowDuplicate); }));
}

QCoro::Task<qint64> BookRepository::addFromInfo(BookInfo info, BookList list)
{
    return toTask(m_db->run([info, list](Connection &c) { return addFromInfo(c, info, list); }));
}

QCoro::Task<AddBookResult> BookRepository::addFromInfoResult(BookInfo info, BookList list, bool allowDuplicate)
{
    return toTask(m_db->run([info, list, allowDuplicate](Connection &c) {
        return addFromInfoResult(c, info, list, allowDuplicate);
    }));
}

QCoro::Task<bool> BookRepository::importBook(ImportedBookRow row, bool repairLegacyIndex)
{
    return toTask(m_db->run(
        [row, repairLegacyIndex](Connection &c) { return importBook(c, row, repairLegacyIndex); }));
}

QCoro::Task<std::optional<Book>> BookRepository::findDuplicate(std::optional<QString> isbn, bool repairLegacyIndex)
{
    // The repair writes, so the search runs as a transaction.
    return toTask(m_db->transaction(
        [isbn, repairLegacyIndex](Connection &c) { return findDuplicate(c, isbn, repairLegacyIndex); }));
}

QCoro::Task<> BookRepository::repairLegacyIsbnIndex()
{
    return toTask(m_db->run([](Connection &c) { repairLegacyIsbnIndex(c); }));
}

QCoro::Task<bool> BookRepository::mergeLookupMetadata(Book copy, BookInfo info)
{
    return toTask(m_db->run([copy, info](Connection &c) { return mergeLookupMetadata(c, copy, info); }));
}

} // namespace veltrane
