#pragma once

// ImportService: books in bulk from a CSV export (this product's inventory
// report, and the library exports of two reading sites) into the open
// library.
//
// One table of header keys covers every format; where several columns feed
// one detail, the first that holds a usable value in a fixed order wins.
// preview turns every row into a book or an error text; importPreview writes
// the books in batches of 100, each batch one transaction together with the
// resume record of the file's digest in import_jobs, so that the same file
// with the same mapping continues where an earlier run stopped.
//
// The static functions need no library and are safe on any thread; the
// screen runs them off the interface thread. importPreview runs on the
// interface thread, its SQL on the library's connection.

#include "data/models/book.h"

#include <QCoroFwd>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace veltrane {

class BookRepository;

// One header key: what a column can feed, with its label for the mapping.
struct ImportField {
    QString key;
    QString label;
};

// Zero-based column index to a key of ImportService::fields().
using ColumnMapping = std::map<int, QString>;

struct ParsedBook {
    QString title{};
    std::optional<QString> author{};
    std::optional<QString> isbn13{};
    BookList list = BookList::library;
    ReadingStatus status = ReadingStatus::unread;
    std::optional<double> rating{}; // above 0, at most 5
    std::optional<QString> coverUrl{};
    std::optional<QString> notes{};
    std::optional<QString> publisher{};
    std::optional<QString> published{};
    std::optional<qint64> pageCount{};
    std::optional<QString> categories{};

    bool operator==(const ParsedBook &) const = default;
};

class ImportPreview {
public:
    ImportPreview() = default;
    // `heapMarks` (util/memory.h) are released after the books and errors.
    ImportPreview(QString digest, QList<ParsedBook> books, QStringList errors,
                  std::vector<std::shared_ptr<void>> heapMarks = {})
        : m_heapMarks(std::move(heapMarks)), m_digest(std::move(digest)), m_books(std::move(books)),
          m_errors(std::move(errors))
    {
    }

    // SHA-256 in lower-case hex.
    const QString &digest() const { return m_digest; }
    const QList<ParsedBook> &books() const { return m_books; }
    const QStringList &errors() const { return m_errors; }

private:
    // Of the threads that made the books; first, so freed last.
    std::vector<std::shared_ptr<void>> m_heapMarks;
    QString m_digest;
    QList<ParsedBook> m_books;
    QStringList m_errors;
};

struct ImportResult {
    qint64 added = 0;
    qint64 skipped = 0; // duplicates
    qint64 invalid = 0;
    bool paused = false;

    bool operator==(const ImportResult &) const = default;
};

struct ImportProgress {
    qint64 nextRow = 0;   // index into the preview's books
    qint64 validRows = 0; // books in the preview
    qint64 added = 0;
    qint64 skipped = 0;
    qint64 failed = 0;

    // 1 when there is nothing to import.
    double fraction() const { return validRows == 0 ? 1.0 : double(nextRow) / double(validRows); }
    ImportResult result(bool paused = false) const { return {added, skipped, failed, paused}; }

    bool operator==(const ImportProgress &) const = default;
};

class ImportService {
public:
    // Files above this size are refused before they are read.
    static constexpr qint64 kMaxFileBytes = 20971520;
    static constexpr int kBatchSize = 100;

    // The public cover host a copy's ISBN gives its cover address on, as the
    // lookup uses it.
    static QString defaultCoversHost();

    explicit ImportService(std::shared_ptr<BookRepository> repository, QString coversHost = defaultCoversHost())
        : m_repository(std::move(repository)), m_coversHost(std::move(coversHost))
    {
    }

    const std::shared_ptr<BookRepository> &repository() const { return m_repository; }
    const QString &coversHost() const { return m_coversHost; }

    // The header keys in table order.
    static const QList<ImportField> &fields();

    // The text of a regular file of at most kMaxFileBytes, which must be
    // valid UTF-8; a byte-order mark stays in the text (the reader skips
    // it), so the digest of the suggested mapping is the file's own SHA-256.
    // Never blocks on a FIFO or device. FormatError for a file too large or
    // not UTF-8, FileSystemError for one that cannot be read.
    static QString readFile(const QString &path);

    // The first row, each cell trimmed. FormatError "CSV is empty." without one.
    static QStringList columns(const QString &csv);
    static ColumnMapping suggestMapping(const QString &csv);
    // The JSON text of the mapping's [index, key] pairs by index.
    static QString mappingKey(const ColumnMapping &mapping);
    // FormatError at the first value it cannot take.
    static QList<ParsedBook> parseCsv(const QString &csv, const QString &coversHost = defaultCoversHost());
    // FormatError for a mapping that does not fit the file; a bad row
    // becomes an error text.
    static ImportPreview preview(const QString &csv, const ColumnMapping &mapping,
                                 const QString &coversHost = defaultCoversHost());

    // Imports the books from the stored position of the preview's digest.
    // `progress` hears the starting position and the end of every batch.
    // `pauseRequested` is asked before each batch on this thread and again
    // inside the batch on the database's thread: it must be safe there (read
    // an atomic flag). A failure rolls back its batch and reaches the caller.
    QCoro::Task<ImportResult> importPreview(ImportPreview preview, std::function<void(const ImportProgress &)> progress,
                                            std::function<bool()> pauseRequested) const;

private:
    std::shared_ptr<BookRepository> m_repository;
    QString m_coversHost;
};

} // namespace veltrane

// Its texts and numbers move as bytes: a preview's list of tens of thousands
// grows without moving each book field by field.
Q_DECLARE_TYPEINFO(veltrane::ParsedBook, Q_RELOCATABLE_TYPE);
