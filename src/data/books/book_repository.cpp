// The patch path, saves, list and status moves, reads and watches. The adds,
// the duplicate search and the metadata merge are in book_repository_adds.cpp.

#include "data/books/book_repository.h"

#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/models/isbn.h"
#include "data/models/money.h"
#include "data/books/book_repository_internal.h"
#include "data/outbox/book_sync_store.h"
#include "data/books/shelf_query_service.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

#include <QCoroAsyncGenerator>
#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace veltrane {

namespace {

// Accepted in a patch beside the synced keys but never queued for sync: applyPatch takes its
// current value from the row itself and erases it from the changes before they are queued.
const QString kLocalCoverPath = QStringLiteral("localCoverPath");

// The extension keys in the order they are merged into the record.
constexpr const char *kExtensionKeys[] = {"format", "targetCurrency", "shelfName",
                                          "physicalLocation", "tags", "remoteCover"};

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// A missing key, a null value and a map that is no object all read as null, so applyPatch and save
// treat an absent field and a null one as equal.
Json valueOr(const Json &map, const std::string &key)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : *it;
}

Json jsonText(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

[[noreturn]] void invalidAmount()
{
    throw FormatError(QStringLiteral("Invalid saved amount."));
}

[[noreturn]] void invalidManualValue()
{
    throw FormatError(QStringLiteral("Enter a USD amount with two decimal places."));
}

// Null passes, which lets a patch clear the estimate. Both bounds are allowed, so 0 and 1000000
// are accepted.
void checkEstimatedValue(const Json &value)
{
    if (value.is_null())
        return;
    if (!value.is_number())
        invalidAmount();
    const double v = value.get<double>();
    // NaN compares false against both bounds and would pass without the isfinite test.
    if (!std::isfinite(v) || v < 0 || v > 1'000'000)
        invalidAmount();
}

// The manual value as dollars for the estimated value column, or null.
Json manualValueDollars(const Json &value)
{
    if (value.is_null())
        return nullptr;
    if (!value.is_object())
        invalidManualValue();
    const auto amount = value.find("amount");
    const auto currency = value.find("currency");
    if (amount == value.end() || currency == value.end() || !amount->is_string() || !currency->is_string())
        invalidManualValue();
    // The amount goes through whole cents, so 1250 cents become 12.5 in the column.
    const Money money = Money::parse(toQ(amount->get<std::string>()), toQ(currency->get<std::string>()));
    return double(money.cents()) / 100.0;
}

// A patch names the state as text while the row's JSON holds its index. A number or an unknown
// name raises StateError.
qint64 ownershipIndex(const Json &value)
{
    const std::optional<OwnershipState> state =
        value.is_string() ? enumFromName<OwnershipState>(toQ(value.get<std::string>())) : std::nullopt;
    if (!state)
        throw StateError(QStringLiteral("Unknown ownership state: %1").arg(toQ(value.dump())));
    return enumIndex(*state);
}

} // namespace

namespace repository_detail {

// An absent or blank ISBN is accepted, so a copy can have none; any other text must convert to a
// canonical ISBN-13.
void checkIsbn(const std::optional<QString> &isbn)
{
    if (!isbn || trimText(*isbn).isEmpty())
        return;
    if (!canonicalIsbn13(isbn))
        throw FormatError(
            QStringLiteral("This ISBN has an invalid format or checksum. Correct it or leave ISBN empty."));
}

// The result is always above the stored stamp, even when the clock stands still or runs behind:
// stored 5000 at time 4000 gives 5001. save relies on this, as it detects a concurrent write by
// comparing updatedAt.
qint64 nextUpdatedAt(qint64 stored)
{
    const qint64 now = nowMs();
    return stored < now ? now : stored + 1;
}

qint64 currentTimeMs() { return nowMs(); }

} // namespace repository_detail

// The pointer is not owned, so the database must outlive the use of the repository's own methods.
BookRepository::BookRepository(AppDatabase &database) : m_db(&database) {}

bool BookRepository::isPatchKey(const QString &key)
{
    return key == kLocalCoverPath || BookSyncStore::isSyncedKey(key);
}

// --- applyPatch -----------------------------------------------------------------

bool BookRepository::applyPatch(Connection &c, const QString &uuid, const Json &patch,
                                const std::optional<Book> &original, bool protect)
{
    if (!patch.is_object())
        throw ArgumentError(QStringLiteral("A book patch must be a map of fields to values."));

    return c.transaction([&]() -> bool {
        const std::optional<Book> row = BooksTable::getByUuid(c, uuid);
        if (!row)
            return false;
        // A removed copy accepts a patch only if it carries "deleted": false. Other fields may be
        // changed in that same patch.
        if (row->deleted) {
            const auto restore = patch.find("deleted");
            if (restore == patch.end() || !restore->is_boolean() || restore->get<bool>())
                throw StateError(QStringLiteral("This book was removed. Restore it before editing."));
        }

        // Three views of the copy: rowMap becomes the new row, current holds the stored values to
        // compare with, and seen holds what the caller read, null when no original was given.
        Json rowMap = row->toJson();
        const Json current = BookSyncStore::details(c, *row);
        const Json seen = original ? BookSyncStore::wire(*original) : Json(nullptr);
        Json changes = Json::object();

        for (auto it = patch.begin(); it != patch.end(); ++it) {
            const std::string &key = it.key();
            const Json &value = it.value();
            const QString qkey = toQ(key);

            // Values are checked before the comparison with the stored ones, so an invalid value
            // is refused even where it would change nothing. A manual value also sets the row's
            // estimated value.
            if (key == "isbn" && value.is_string())
                repository_detail::checkIsbn(toQ(value.get<std::string>()));
            else if (key == "estimatedValue")
                checkEstimatedValue(value);
            else if (key == "manualValue")
                rowMap["estimatedValue"] = manualValueDollars(value);
            if (!isPatchKey(qkey))
                throw ArgumentError(QStringLiteral("Unsupported book field: ") + qkey);

            const bool coverPath = qkey == kLocalCoverPath;
            const Json now = coverPath ? jsonText(row->localCoverPath) : valueOr(current, key);
            // The check is per field, so edits to different fields do not collide. If the caller
            // saw rating 3 and the row now holds 4, a patch to 5 is refused, while a patch to 4
            // passes here and is dropped below as no change.
            if (original) {
                const Json then = coverPath ? jsonText(original->localCoverPath) : valueOr(seen, key);
                if (!jsonSame(now, then) && !jsonSame(now, value))
                    throw StateError(QStringLiteral("The ") + qkey +
                                     QStringLiteral(" field changed. Review it before saving."));
            }
            if (jsonSame(value, now))
                continue;

            // changes keeps the value as the patch gave it, for the extensions and the outbox;
            // rowMap needs the ownership state as its index.
            changes[key] = value;
            rowMap[key] = key == "ownershipState" ? Json(ownershipIndex(value)) : value;
        }

        // Built before the first write: a value of the wrong type fails here.
        std::optional<Book> updated;
        bool coverOnly = true;
        if (!changes.empty()) {
            rowMap["updatedAt"] = repository_detail::nextUpdatedAt(row->updatedAt);
            for (auto it = changes.begin(); it != changes.end(); ++it)
                coverOnly = coverOnly && it.key() == toStd(kLocalCoverPath);
            // A new cover path alone does not make the copy dirty, but it does not clear a flag
            // that is already set either.
            rowMap["dirty"] = row->dirty || !coverOnly;
            updated = Book::fromJson(rowMap);
        }

        // This uses the keys of the whole patch, not of changes, and must stay above the early
        // return: a value the user confirmed without altering it is protected too.
        if (protect) {
            QStringList keys;
            for (auto it = patch.begin(); it != patch.end(); ++it)
                keys << toQ(it.key());
            BookSyncStore::protectFields(c, uuid, keys);
        }
        // False means that no field changed, though the protection written above is still kept.
        if (!updated)
            return false;

        BooksTable::updateBook(c, *updated);

        Json extensions = Json::object();
        for (const char *key : kExtensionKeys) {
            if (const auto it = changes.find(key); it != changes.end())
                extensions[key] = *it;
        }
        BookSyncStore::updateExtensions(c, uuid, extensions);

        // A copy is trimmed, and a patch that changed just the cover path leaves it empty and
        // queues nothing.
        Json queued = changes;
        queued.erase(toStd(kLocalCoverPath));
        if (!queued.empty())
            BookSyncStore::enqueue(c, uuid, queued, protect);
        return true;
    });
}

// --- save and the moves built on it -------------------------------------------------

bool BookRepository::save(Connection &c, const Book &book, const std::optional<Book> &original)
{
    return c.transaction([&]() -> bool {
        const std::optional<Book> row = BooksTable::getByUuid(c, book.uuid);
        if (!row)
            return false;
        // Without an original there is nothing to compare field by field, so updatedAt decides for
        // the copy as a whole.
        if (!original && row->updatedAt != book.updatedAt)
            throw StateError(QStringLiteral("This book changed. Reload it before saving."));

        // Measuring against the original keeps out fields the caller never touched. If the title
        // was A when read, is B in the row and still A in book, it is not in the patch and B
        // stays.
        const Json base = original ? original->toJson() : row->toJson();
        const Json mine = book.toJson();
        Json patch = Json::object();
        for (auto it = mine.begin(); it != mine.end(); ++it) {
            if (!isPatchKey(toQ(it.key())))
                continue; // id, uuid, createdAt, updatedAt and dirty are never patched
            if (it.value() != valueOr(base, it.key()))
                patch[it.key()] = it.value();
        }
        // toJson gives the state as an index, which applyPatch would refuse, so it is replaced by
        // the name.
        if (patch.contains("ownershipState"))
            patch["ownershipState"] = toStd(enumName(book.ownershipState));
        return applyPatch(c, book.uuid, patch, original, true);
    });
}

void BookRepository::setReadingStatus(Connection &c, qint64 id, ReadingStatus status)
{
    // Reading and saving share one transaction, so no other write can slip between them and fail
    // the updatedAt check in save.
    c.transaction([&] {
        std::optional<Book> book = BooksTable::getById(c, id);
        if (!book)
            return;
        const qint64 now = nowMs();
        // Dates already set are kept. Going straight from unread to read gives both the same time;
        // going back to unread clears the finish date but keeps the start date.
        if (status != ReadingStatus::unread && !book->readingStartedAt)
            book->readingStartedAt = now;
        if (status == ReadingStatus::read && !book->readingFinishedAt)
            book->readingFinishedAt = now;
        else if (status == ReadingStatus::unread)
            book->readingFinishedAt.reset();
        book->status = status;
        save(c, *book);
    });
}

void BookRepository::moveToShelf(Connection &c, qint64 id, BookList list)
{
    c.transaction([&] {
        std::optional<Book> book = BooksTable::getById(c, id);
        if (!book)
            return;
        // Entering the library makes the copy active and dates it on first arrival. A move to
        // another list leaves the state and the date alone.
        if (list == BookList::library) {
            book->ownershipState = OwnershipState::active;
            if (!book->acquiredAt)
                book->acquiredAt = nowMs();
        }
        book->list = list;
        save(c, *book);
    });
}

// --- reads ------------------------------------------------------------------------

QList<Book> BookRepository::getSelected(Connection &c, const QList<qint64> &ids)
{
    // Repeats are dropped before chunking, because the same id in two chunks would return its book
    // twice.
    QList<qint64> distinct;
    distinct.reserve(ids.size());
    QSet<qint64> seen;
    seen.reserve(ids.size());
    for (qint64 id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            distinct.append(id);
        }
    }

    QList<Book> out;
    // 450 ids make three queries of 200, 200 and 50. An empty list never enters the loop, so no
    // empty IN list is built.
    for (qsizetype from = 0; from < distinct.size(); from += kSelectionChunk) {
        const qsizetype n = std::min<qsizetype>(kSelectionChunk, distinct.size() - from);
        std::string sql = "SELECT * FROM books WHERE deleted = 0 AND id IN (";
        std::vector<SqlValue> values;
        values.reserve(std::size_t(n));
        for (qsizetype i = 0; i < n; ++i) {
            sql += i ? ",?" : "?";
            values.emplace_back(distinct.at(from + i));
        }
        sql += ") ORDER BY id ASC";
        Statement s = c.queryValues(sql, values);
        out.append(BooksTable::readAll(s));
    }
    return out;
}

QList<Book> BookRepository::liveBatchAfter(Connection &c, qint64 lastId)
{
    // The comparison is strict, so passing the last id of one page gives the next page without
    // repeating a row.
    Statement s = c.query("SELECT * FROM books WHERE deleted = 0 AND id > ? ORDER BY id ASC LIMIT ?", lastId,
                          kBatchSize);
    return BooksTable::readAll(s);
}

// --- asynchronous forms ----------------------------------------------------------------
// Plain functions that hand the job over at once and return a task awaiting
// its future (toTask): only values cross to the worker, and the repository may
// go away meanwhile.

QCoro::Task<bool> BookRepository::applyPatch(QString uuid, Json patch, std::optional<Book> original,
                                             bool protect)
{
    // The Connection argument selects the static form, so the job needs no access to this object.
    return toTask(m_db->run([uuid, patch, original, protect](Connection &c) {
        return applyPatch(c, uuid, patch, original, protect);
    }));
}

QCoro::Task<bool> BookRepository::save(Book book, std::optional<Book> original)
{
    return toTask(m_db->run([book, original](Connection &c) { return save(c, book, original); }));
}

QCoro::Task<> BookRepository::setReadingStatus(qint64 id, ReadingStatus status)
{
    return toTask(m_db->run([id, status](Connection &c) { setReadingStatus(c, id, status); }));
}

QCoro::Task<> BookRepository::moveToShelf(qint64 id, BookList list)
{
    return toTask(m_db->run([id, list](Connection &c) { moveToShelf(c, id, list); }));
}

QCoro::Task<> BookRepository::moveToLibrary(qint64 id)
{
    return moveToShelf(id, BookList::library);
}

QCoro::Task<std::optional<Book>> BookRepository::getById(qint64 id)
{
    return toTask(m_db->getById(id));
}

QCoro::Task<QList<Book>> BookRepository::getAll()
{
    return toTask(m_db->getAllLive());
}

QCoro::Task<QList<Book>> BookRepository::getSelected(QList<qint64> ids)
{
    // An empty selection is answered at once, without a database job.
    if (ids.isEmpty())
        return toTask(QtFuture::makeReadyFuture(QList<Book>()));
    return toTask(m_db->run([ids](Connection &c) { return getSelected(c, ids); }));
}

namespace {

// A generator holds no reference to the repository, only a guarded pointer
// to the database: the consumer may keep it longer than the repository.
QCoro::AsyncGenerator<QList<Book>> liveBatchesOf(QPointer<AppDatabase> db, std::optional<QSet<qint64>> ids)
{
    // No set means every live copy, while an empty set yields nothing.
    if (!ids) {
        qint64 lastId = 0;
        for (;;) {
            // The consumer may pause for long between batches, so the pointer is tested again
            // before each read.
            if (!db)
                co_return;
            auto job = db->run([lastId](Connection &c) { return BookRepository::liveBatchAfter(c, lastId); });
            QList<Book> batch = co_await toTask(std::move(job));
            // Only an empty page ends the walk, not a short one: 250 copies take four reads of
            // 100, 100, 50 and 0.
            if (batch.isEmpty())
                co_return;
            // This relies on liveBatchAfter ordering by ascending id; otherwise copies would be
            // skipped or repeated.
            lastId = batch.last().id;
            co_yield batch;
        }
    }

    // A set has no fixed order; sorting first makes the ids ascend across chunks as well as within
    // them.
    QList<qint64> sorted(ids->begin(), ids->end());
    std::sort(sorted.begin(), sorted.end());
    for (qsizetype from = 0; from < sorted.size(); from += BookRepository::kBatchSize) {
        if (!db)
            co_return;
        const QList<qint64> chunk = sorted.mid(from, BookRepository::kBatchSize);
        auto job = db->run([chunk](Connection &c) { return BookRepository::getSelected(c, chunk); });
        QList<Book> batch = co_await toTask(std::move(job));
        // An empty chunk means that none of its ids is live. Later chunks may still hold copies,
        // so the loop goes on.
        if (!batch.isEmpty())
            co_yield batch;
    }
}

} // namespace

QCoro::AsyncGenerator<QList<Book>> BookRepository::liveBatches(std::optional<QSet<qint64>> ids)
{
    return liveBatchesOf(QPointer<AppDatabase>(m_db), std::move(ids));
}

WatchStream<QList<Book>> BookRepository::watchLibrary() { return m_db->watchBooks(BookList::library); }

WatchStream<QList<Book>> BookRepository::watchWishlist() { return m_db->watchBooks(BookList::wishlist); }

WatchStream<ShelfPage> BookRepository::watchShelfPage(const ShelfQuery &query)
{
    // The service is a temporary that is gone when this returns, so the stream must not depend on
    // it.
    return ShelfQueryService(*m_db).watch(query);
}

} // namespace veltrane
