#pragma once

// BookRepository: the gateway through which screens and services read and
// change the books of the open library.
//
// Every change of a copy's own fields goes through applyPatch, which in one
// transaction checks the patch (allowed keys, values, what the caller saw),
// writes the books row with a new updatedAt and the copy extension record,
// marks the touched fields as the user's own and queues the change in the
// sync outbox. save, setReadingStatus and the list moves build on it. The
// adds bring new copies in through one common insert that validates the
// ISBN, writes the row and queues the whole copy.
//
// Like BookSyncStore, each operation has a static synchronous form on a
// Connection, which joins the caller's transaction (a nested call becomes a
// savepoint and rolls back with it), and an asynchronous member form that
// runs it as one job. The repository keeps no state: any number of
// instances over one database behave alike. Screens call the mutation sync
// trigger themselves after a successful change.

#include "data/db/watch.h"
#include "data/models/add_book_result.h"
#include "data/models/book.h"
#include "data/books/shelf_query.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace veltrane {

class AppDatabase;
class BookInfo;
class Connection;

// A copy typed in by hand (addManual, addManualResult).
struct ManualBookEntry {
    QString title{};
    BookList list = BookList::library;
    QString authors{};    // ", "-joined
    QString categories{}; // ", "-joined
    std::optional<QString> isbn{};
    std::optional<QString> description{};
    std::optional<QString> publisher{};
    std::optional<QString> publishedDate{};
    std::optional<QString> notes{};
    std::optional<QString> coverUrl{};
    std::optional<QString> localCoverPath{};
    std::optional<qint64> pageCount{};
    std::optional<QString> series{};      // else the series named in the title
    std::optional<double> seriesIndex{};  // else the number named in the title
};

// One row of a CSV import (importBook).
struct ImportedBookRow {
    QString title{};
    BookList list = BookList::library;
    std::optional<QString> authors{};    // null is stored as the empty text
    std::optional<QString> categories{}; // null is stored as the empty text
    std::optional<QString> isbn{};
    ReadingStatus status = ReadingStatus::unread;
    std::optional<double> rating{};
    std::optional<QString> coverUrl{};
    std::optional<QString> notes{};
    std::optional<QString> publisher{};
    std::optional<QString> publishedDate{};
    std::optional<qint64> pageCount{};
};

class BookRepository {
public:
    // getSelected binds at most this many ids per query.
    static constexpr int kSelectionChunk = 200;
    // liveBatches reads at most this many rows per query.
    static constexpr int kBatchSize = 100;

    explicit BookRepository(AppDatabase &database);

    AppDatabase &database() const { return *m_db; }

    // The keys a patch accepts: the 29 synced keys and "localCoverPath".
    static bool isPatchKey(const QString &key);

    // --- synchronous forms (join the caller's transaction) -----------------

    // Applies `patch` (a JSON object, key to new value, in the caller's
    // order) to the copy with this uuid; true when the copy changed. With
    // `original` (the copy as the caller read it) a field that changed since
    // then is refused unless the patch asks for exactly its current value.
    // With `protect` every key of the patch becomes a protected field, even
    // when nothing changed. A missing copy gives false and writes nothing.
    static bool applyPatch(Connection &c, const QString &uuid, const Json &patch,
                           const std::optional<Book> &original = std::nullopt, bool protect = true);
    // Writes the differences between `book` and the stored copy (or
    // `original`) through applyPatch. Without `original` a copy written since
    // `book` was read is refused as a whole.
    static bool save(Connection &c, const Book &book, const std::optional<Book> &original = std::nullopt);
    // A missing copy is no error: nothing happens.
    static void setReadingStatus(Connection &c, qint64 id, ReadingStatus status);
    static void moveToShelf(Connection &c, qint64 id, BookList list);

    // The live copies among the ids: repeats dropped, walked in chunks of
    // kSelectionChunk, each chunk ordered by id.
    static QList<Book> getSelected(Connection &c, const QList<qint64> &ids);
    // At most kBatchSize live copies with an id above `lastId`, by id.
    static QList<Book> liveBatchAfter(Connection &c, qint64 lastId);

    // The common insert of every add and import: validates the ISBN as
    // applyPatch does, inserts the row, queues its whole wire record without
    // protecting anything, and gives the new id. The row is written as
    // given (the adds pass dirty true and updatedAt now).
    static qint64 insertCopy(Connection &c, const BooksCompanion &row);
    static qint64 addManual(Connection &c, const ManualBookEntry &entry);
    static AddBookResult addManualResult(Connection &c, const ManualBookEntry &entry, bool allowDuplicate);
    static qint64 addFromInfo(Connection &c, const BookInfo &info, BookList list);
    static AddBookResult addFromInfoResult(Connection &c, const BookInfo &info, BookList list,
                                           bool allowDuplicate = false);
    // Adds the row unless a live copy of its edition exists; true when added.
    static bool importBook(Connection &c, const ImportedBookRow &row, bool repairLegacyIndex);
    // The rows of one import batch, each added as importBook(row, false)
    // adds it, inside the caller's transaction: the duplicate look-ups are
    // prepared once for the batch, and a row has no savepoint of its own
    // (a failing row fails the caller's whole transaction). Lives no longer
    // than that transaction.
    class ImportBatch {
    public:
        explicit ImportBatch(Connection &c);
        ~ImportBatch();
        ImportBatch(const ImportBatch &) = delete;
        ImportBatch &operator=(const ImportBatch &) = delete;
        // True when added, false for a duplicate.
        bool add(const ImportedBookRow &row);

    private:
        struct Lookups;
        Connection &m_c;
        std::unique_ptr<Lookups> m_lookups;
    };
    // The live copy of the same edition (oldest row first), or nullopt.
    static std::optional<Book> findDuplicate(Connection &c, const std::optional<QString> &isbn,
                                             bool repairLegacyIndex = true);
    // Gives every live copy without a local-state row one, with its
    // canonical ISBN; existing rows are never touched. The whole table once
    // per opened database, afterwards only the rows added since (an import
    // asks before every batch of 100).
    static void repairLegacyIsbnIndex(Connection &c);
    // Fills empty, unprotected fields of the copy from looked-up metadata;
    // true when the copy changed.
    static bool mergeLookupMetadata(Connection &c, const Book &copy, const BookInfo &info);

    // --- asynchronous forms, each one job (a transaction where it writes) ---
    QCoro::Task<bool> applyPatch(QString uuid, Json patch, std::optional<Book> original = std::nullopt,
                                 bool protect = true);
    QCoro::Task<bool> save(Book book, std::optional<Book> original = std::nullopt);
    QCoro::Task<void> setReadingStatus(qint64 id, ReadingStatus status);
    QCoro::Task<void> moveToShelf(qint64 id, BookList list);
    QCoro::Task<void> moveToLibrary(qint64 id);

    // The row with this id, removed copies included.
    QCoro::Task<std::optional<Book>> getById(qint64 id);
    // Every live copy, in no fixed order.
    QCoro::Task<QList<Book>> getAll();
    QCoro::Task<QList<Book>> getSelected(QList<qint64> ids);
    // Live copies in batches, read on demand: the next batch is read only
    // when the consumer asks for it, and destroying the generator stops the
    // reading. Without ids: by ascending id in pages of kBatchSize (keyset).
    // With ids: sorted, in chunks of kBatchSize ids, empty chunks skipped.
    // Ends early, without error, when the database object goes away; a
    // closed database fails the next read. Consumers include
    // <QCoroAsyncGenerator>.
    QCoro::AsyncGenerator<QList<Book>> liveBatches(std::optional<QSet<qint64>> ids = std::nullopt);

    // Live library copies that are active, newest first.
    WatchStream<QList<Book>> watchLibrary();
    // Live wishlist copies of any ownership state, newest first.
    WatchStream<QList<Book>> watchWishlist();
    // The shelf page stream (ShelfQueryService); ArgumentError
    // "Invalid shelf page." at once for a negative offset.
    WatchStream<ShelfPage> watchShelfPage(const ShelfQuery &query);

    QCoro::Task<qint64> addManual(ManualBookEntry entry);
    QCoro::Task<AddBookResult> addManualResult(ManualBookEntry entry, bool allowDuplicate);
    QCoro::Task<qint64> addFromInfo(BookInfo info, BookList list);
    QCoro::Task<AddBookResult> addFromInfoResult(BookInfo info, BookList list, bool allowDuplicate = false);
    QCoro::Task<bool> importBook(ImportedBookRow row, bool repairLegacyIndex);
    QCoro::Task<std::optional<Book>> findDuplicate(std::optional<QString> isbn, bool repairLegacyIndex = true);
    QCoro::Task<void> repairLegacyIsbnIndex();
    QCoro::Task<bool> mergeLookupMetadata(Book copy, BookInfo info);

    // Copies chosen copies of another library into this one with their
    // covers and movement history; the number imported. Defined in
    // book_repository_import.cpp.
    QCoro::Task<int> importCopies(AppDatabase &source, QStringList uuids);

private:
    AppDatabase *m_db;
};

} // namespace veltrane
