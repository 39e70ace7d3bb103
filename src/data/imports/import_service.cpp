#include "data/imports/import_service.h"

#include "data/backup/backup_hash.h"
#include "data/books/book_repository.h"
#include "data/books/shelf_facts.h"
#include "data/db/app_database.h"
#include "data/imports/csv_codec.h"
#include "data/lookup/lookup_settings.h"
#include "data/models/isbn.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/worker_runner.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoroTimer>
#include <QFile>
#include <QHash>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace veltrane {

namespace {

enum CsvField : int {
    kTitle,
    kAuthors,
    kIsbn13,
    kIsbn,
    kIsbnUid,
    kShelf,
    kStatus,
    kRating,
    kNotes,
    kPublisher,
    kPublished,
    kPages,
    kCategories,
    kExclusiveShelf,
    kReadStatus,
    kMyRating,
    kStarRating,
    kFieldCount
};

const QString kEmptyMessage = QStringLiteral("CSV is empty.");
const QString kMapTitleMessage = QStringLiteral("Map one CSV column to Title.");
const QString kMapOnceMessage = QStringLiteral("Map each supported field once, using a column from this file.");
const QString kNoTitleColumnMessage = QStringLiteral("CSV must have a Title column.");
const QString kPagesMessage = QStringLiteral("Pages must be a whole number from 0 to 1000000.");
const QString kRatingMessage = QStringLiteral("Rating must be a number from 0 to 5.");
const QString kTooLargeMessage = QStringLiteral("CSV exceeds 20 MB.");
const QString kNotUtf8Message = QStringLiteral("CSV is not valid UTF-8 text.");
const QString kMismatchMessage = QStringLiteral("Saved import progress does not match this preview.");

int fieldIndex(const QString &key)
{
    static const QHash<QString, int> byKey = [] {
        QHash<QString, int> made;
        const QList<ImportField> &all = ImportService::fields();
        for (int i = 0; i < all.size(); ++i)
            made.insert(all[i].key, i);
        return made;
    }();
    return byKey.value(key, -1);
}

QString normalHeader(const QString &cell)
{
    return trimText(cell).toLower();
}

bool isAuthorName(const QString &header)
{
    return header == u"author" || header == u"authors" || header == u"author l-f";
}

// The author column by name preference, not position.
int authorColumn(const QStringList &lowered)
{
    for (const char16_t *name : {u"author", u"authors", u"author l-f"}) {
        const qsizetype at = lowered.indexOf(QStringView(name));
        if (at >= 0)
            return int(at);
    }
    return -1;
}

ColumnMapping suggestFromHeader(const QStringList &header)
{
    QStringList lowered;
    lowered.reserve(header.size());
    for (const QString &cell : header)
        lowered.append(normalHeader(cell));
    const int author = authorColumn(lowered);
    ColumnMapping mapping;
    std::array<bool, kFieldCount> taken{};
    for (int i = 0; i < lowered.size(); ++i) {
        if (i == author) {
            mapping[i] = QStringLiteral("authors");
            taken[kAuthors] = true;
            continue;
        }
        if (isAuthorName(lowered[i]))
            continue;
        const int field = fieldIndex(lowered[i]);
        if (field >= 0 && !taken[field]) {
            taken[field] = true;
            mapping[i] = lowered[i];
        }
    }
    return mapping;
}

// Which column feeds each key, from a header row.
struct HeaderColumns {
    std::array<int, kFieldCount> column{};

    explicit HeaderColumns(const QStringList &header)
    {
        column.fill(-1);
        QStringList lowered;
        lowered.reserve(header.size());
        for (const QString &cell : header)
            lowered.append(normalHeader(cell));
        for (int i = int(lowered.size()) - 1; i >= 0; --i) {
            const int field = fieldIndex(lowered[i]);
            if (field >= 0 && field != kAuthors)
                column[field] = i;
        }
        column[kAuthors] = authorColumn(lowered);
    }
};

// A row's cells, as views into the text or the reader's copies.
using Cells = std::vector<QStringView>;

std::optional<QStringView> cellOf(const Cells &row, int column)
{
    if (column < 0 || column >= qsizetype(row.size()))
        return std::nullopt;
    const QStringView text = trimView(row[column]);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> textOf(std::optional<QStringView> cell)
{
    if (!cell)
        return std::nullopt;
    return cell->toString();
}

bool isCsvDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// ^[+-]?[0-9]+$ within 0..1,000,000.
std::optional<qint64> wholePages(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        if (!isCsvDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i].unicode() - u'0');
        if (value > 1000000)
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

// A plain decimal with an optional point: no exponent, hex, NaN, infinity
// or decimal comma.
std::optional<double> plainDecimal(QStringView text)
{
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    int digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (isCsvDigit(text[i]))
            ++digits;
        else if (text[i] == u'.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

void applyShelf(ParsedBook &book, std::optional<QStringView> cell)
{
    // Shelf names are ASCII as a rule: lowered here without a copy of their
    // own; anything else goes through the full Unicode lowering.
    QVarLengthArray<char16_t, 32> ascii;
    QString lowered;
    QStringView shelf;
    if (cell) {
        bool isAscii = true;
        for (QChar c : *cell) {
            const char16_t u = c.unicode();
            if (u >= 0x80) {
                isAscii = false;
                break;
            }
            ascii.append(u >= u'A' && u <= u'Z' ? char16_t(u + (u'a' - u'A')) : u);
        }
        if (isAscii) {
            shelf = QStringView(ascii.constData(), ascii.size());
        } else {
            lowered = cell->toString().toLower();
            shelf = lowered;
        }
    }
    if (shelf.contains(u"to-read") || shelf == u"wishlist") {
        book.list = BookList::wishlist;
        book.status = ReadingStatus::unread;
    } else if (shelf.contains(u"currently")) {
        book.status = ReadingStatus::reading;
    } else if (shelf == u"read") {
        book.status = ReadingStatus::read;
    }
}

bool removableFromIsbn(QChar c)
{
    return c == u'=' || c == u'"' || isTrimmable(c.unicode());
}

// One data row under its header; nullopt for a row without a title.
std::optional<ParsedBook> parseRow(const HeaderColumns &h, const Cells &row, const QString &coversHost)
{
    const auto cell = [&](CsvField field) { return cellOf(row, h.column[field]); };
    const std::optional<QStringView> title = cell(kTitle);
    if (!title)
        return std::nullopt;
    ParsedBook book;
    book.title = title->toString();

    bool isbnLeft = false;
    for (CsvField field : {kIsbn13, kIsbn, kIsbnUid}) {
        const std::optional<QStringView> candidate = cell(field);
        if (!candidate)
            continue;
        QVarLengthArray<char16_t, 16> kept;
        for (QChar c : *candidate) {
            if (isCsvDigit(c) || c == u'X' || c == u'x')
                kept.append(c == u'x' ? u'X' : c.unicode());
            else if (!removableFromIsbn(c))
                isbnLeft = true;
        }
        isbnLeft = isbnLeft || !kept.isEmpty();
        // Only digits and X are kept, so nothing but ten or thirteen of them
        // can make an ISBN.
        if (kept.size() != 10 && kept.size() != 13)
            continue;
        if (auto isbn = canonicalIsbn13(QString(reinterpret_cast<const QChar *>(kept.constData()), kept.size()))) {
            book.isbn13 = std::move(isbn);
            break;
        }
    }
    if (!book.isbn13 && isbnLeft)
        throw FormatError(QStringLiteral("Invalid ISBN for %1.").arg(book.title));

    std::optional<QStringView> shelf = cell(kExclusiveShelf);
    if (!shelf)
        shelf = cell(kReadStatus);
    if (!shelf)
        shelf = cell(kShelf);
    applyShelf(book, shelf);
    if (const auto status = cell(kStatus)) {
        if (*status == u"unread")
            book.status = ReadingStatus::unread;
        else if (*status == u"reading")
            book.status = ReadingStatus::reading;
        else if (*status == u"read")
            book.status = ReadingStatus::read;
    }

    book.author = textOf(cell(kAuthors));
    book.notes = textOf(cell(kNotes));
    book.publisher = textOf(cell(kPublisher));
    book.published = textOf(cell(kPublished));
    book.categories = textOf(cell(kCategories));

    if (const auto pages = cell(kPages)) {
        book.pageCount = wholePages(*pages);
        if (!book.pageCount)
            throw FormatError(kPagesMessage);
    }
    for (CsvField field : {kMyRating, kStarRating, kRating}) {
        const std::optional<QStringView> text = cell(field);
        if (!text)
            continue;
        const std::optional<double> value = plainDecimal(*text);
        if (!value || *value < 0 || *value > 5)
            throw FormatError(kRatingMessage);
        if (*value > 0) {
            book.rating = *value;
            break;
        }
    }
    if (book.isbn13)
        book.coverUrl = openLibraryCoverUrl(coversHost, *book.isbn13);
    return book;
}

bool isBlank(QStringView text)
{
    for (QChar c : text) {
        if (!isTrimmable(c.unicode()))
            return false;
    }
    return true;
}

bool allBlank(const Cells &row)
{
    for (QStringView cell : row) {
        if (!isBlank(cell))
            return false;
    }
    return true;
}

ImportedBookRow rowFor(const ParsedBook &b)
{
    return ImportedBookRow{.title = b.title,
                           .list = b.list,
                           .authors = b.author,
                           .categories = b.categories,
                           .isbn = b.isbn13,
                           .status = b.status,
                           .rating = b.rating,
                           .coverUrl = b.coverUrl,
                           .notes = b.notes,
                           .publisher = b.publisher,
                           .publishedDate = b.published,
                           .pageCount = b.pageCount};
}

// The stored job, checked against the preview; next row 0 without one.
ImportProgress readJob(Connection &c, const QString &digest, qint64 validRows, qint64 previewErrors)
{
    ImportProgress p{.validRows = validRows};
    Statement s = c.query("SELECT next_row,result FROM import_jobs WHERE digest=?", digest);
    std::optional<Json> counts;
    if (s.step()) {
        p.nextRow = s.int64(0);
        counts = tryParseJson(s.utf8(1));
    }
    if (p.nextRow < 0 || p.nextRow > validRows)
        throw StateError(kMismatchMessage);
    const auto count = [&](const char *key) -> qint64 {
        if (!counts || !counts->is_object())
            return 0;
        const auto it = counts->find(key);
        return it != counts->end() && it->is_number_integer() ? it->get<qint64>() : 0;
    };
    p.added = count("added");
    p.skipped = count("skipped");
    p.failed = count("failed") + previewErrors;
    return p;
}

// The connection's page cache while an import runs, then as it was. A
// batch dirties several hundred pages (four indexes on random identities
// each take a page per row); past the default 2 MB SQLite spills them to
// the file mid-transaction, which syncs the journal twice more. Kept for the
// whole import rather than one batch: shrunk after each, it dropped the
// index pages the next batch reads again (a tenth of the import's time).
constexpr int kImportPageCacheKib = 16384;

// One batch inside the caller's transaction.
ImportProgress runBatch(Connection &c, const ImportPreview &preview, const std::function<bool()> &pauseRequested)
{
    const qint64 valid = preview.books().size();
    const qint64 errors = preview.errors().size();
    ImportProgress p = readJob(c, preview.digest(), valid, errors);
    if (p.nextRow >= valid || (pauseRequested && pauseRequested()))
        return p;
    const qint64 end = std::min<qint64>(p.nextRow + ImportService::kBatchSize, valid);
    BookRepository::repairLegacyIsbnIndex(c);
    BookRepository::ImportBatch rows(c);
    for (qint64 i = p.nextRow; i < end; ++i) {
        if (rows.add(rowFor(preview.books()[i])))
            ++p.added;
        else
            ++p.skipped;
    }
    // The shelf's search reads facts of every copy; left stale, the first
    // search after an import would work out tens of thousands at once. A
    // batch keeps them current for the copies it wrote.
    ShelfFacts::refresh(c);
    p.nextRow = end;
    const qint64 storedFailed = p.failed - errors;
    Json result = Json::object();
    result["added"] = p.added;
    result["skipped"] = p.skipped;
    result["failed"] = storedFailed;
    c.execute("INSERT INTO import_jobs(digest,next_row,result) VALUES(?,?,?) ON CONFLICT(digest) DO UPDATE SET "
              "next_row=excluded.next_row,result=excluded.result",
              preview.digest(), end, dumpJsonQ(result));
    return p;
}

QString posixError(const QString &path, int error)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

// Whether the bytes end inside a multi-byte sequence, which the decoder
// keeps for a next call instead of reporting.
bool endsMidSequence(const QByteArray &bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 4 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        const int length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return back < length;
    }
    return false;
}

// Calls `sink` with the UTF-8 bytes of `text` a slice at a time, so that a
// 20 MB text never needs a second whole copy. A slice never ends between the
// halves of a surrogate pair: the bytes are those of text.toUtf8().
template <typename Sink>
void forEachUtf8Slice(QStringView text, Sink sink)
{
    constexpr qsizetype kSlice = qsizetype(1) << 16;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = std::min(text.size(), at + kSlice);
        if (end < text.size() && text[end - 1].isHighSurrogate())
            ++end;
        sink(text.sliced(at, end - at).toUtf8());
        at = end;
    }
}

// Appends `bytes` (valid UTF-8) as the inside of a JSON string, escaped as
// dumpJson escapes it: quote, backslash and the control characters, the
// usual ones by letter and the rest by their code in four hex digits;
// every other byte as it is.
void appendJsonEscaped(QByteArray &out, const QByteArray &bytes)
{
    const char *run = bytes.constData();
    const char *const end = run + bytes.size();
    for (const char *p = run; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(run, p - run);
        run = p + 1;
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out.append(escaped, 6);
        }
        }
    }
    out.append(run, end - run);
}

// The preview's digest: SHA-256 of the text itself for the suggested
// mapping, else of the JSON array ["csv-mapping-v1", text, mapping key] as
// dumpJson writes it, hashed as it is written instead of built whole.
QString previewDigest(const QString &csv, bool custom, const QString &key)
{
    // OpenSSL's SHA-256 uses the processor's instructions for it: several
    // times as fast as QCryptographicHash on a 20 MB text.
    Sha256Stream hash;
    const auto add = [&](QByteArrayView bytes) { hash.add(bytes.data(), std::size_t(bytes.size())); };
    if (!custom) {
        forEachUtf8Slice(csv, add);
    } else {
        QByteArray escaped;
        const auto addString = [&](const QByteArray &bytes) {
            // Keeps its room from one slice to the next.
            escaped.resize(0);
            appendJsonEscaped(escaped, bytes);
            add(escaped);
        };
        add("[\"csv-mapping-v1\",\"");
        forEachUtf8Slice(csv, addString);
        add("\",\"");
        addString(key.toUtf8());
        add("\"]");
    }
    return hash.hex();
}

// A run of the preview's rows: the text from one row boundary to another,
// the first of them numbered `first`.
struct RowRun {
    QStringView text;
    QChar delimiter;
    qint64 first = 2;
};

struct ParsedRows {
    QList<ParsedBook> books;
    QStringList errors;
    // The parsing thread's: its heap holds the books.
    std::shared_ptr<void> heapMark;
};

// Small enough that the threads share the rows out evenly, large enough that
// handing a run over costs nothing beside its rows.
constexpr qsizetype kRowsPerRun = 1024;

// Reads a run's rows and applies the preview's rules to each.
ParsedRows parseRun(RowRun run, const HeaderColumns &columns, qsizetype titleColumn, const QString &coversHost)
{
    ParsedRows out;
    out.books.reserve(kRowsPerRun);
    CsvReader reader(run.text, run.delimiter);
    CsvCells cells;
    for (qint64 number = run.first; reader.next(cells); ++number) {
        const Cells &row = cells.cells;
        if (allBlank(row))
            continue;
        if (qsizetype(row.size()) <= titleColumn || isBlank(row[titleColumn])) {
            out.errors.append(QStringLiteral("Row %1: title is missing.").arg(number));
            continue;
        }
        try {
            if (auto book = parseRow(columns, row, coversHost))
                out.books.append(std::move(*book));
        } catch (const FormatError &e) {
            out.errors.append(QStringLiteral("Row %1: %2").arg(number).arg(e.message()));
        }
    }
    out.heapMark = heapMarkOfThisThread();
    return out;
}

// Closes the descriptor on every path.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

const QList<ImportField> &ImportService::fields()
{
    static const QList<ImportField> table{
        {QStringLiteral("title"), QStringLiteral("Title")},
        {QStringLiteral("authors"), QStringLiteral("Authors")},
        {QStringLiteral("isbn13"), QStringLiteral("ISBN-13")},
        {QStringLiteral("isbn"), QStringLiteral("ISBN")},
        {QStringLiteral("isbn/uid"), QStringLiteral("Alternate ISBN")},
        {QStringLiteral("shelf"), QStringLiteral("Shelf")},
        {QStringLiteral("status"), QStringLiteral("Reading status")},
        {QStringLiteral("rating"), QStringLiteral("Rating (0–5)")},
        {QStringLiteral("notes"), QStringLiteral("Notes")},
        {QStringLiteral("publisher"), QStringLiteral("Publisher")},
        {QStringLiteral("published"), QStringLiteral("Publication date")},
        {QStringLiteral("pages"), QStringLiteral("Page count")},
        {QStringLiteral("categories"), QStringLiteral("Genres / categories")},
        {QStringLiteral("exclusive shelf"), QStringLiteral("Goodreads shelf")},
        {QStringLiteral("read status"), QStringLiteral("StoryGraph shelf")},
        {QStringLiteral("my rating"), QStringLiteral("Goodreads rating")},
        {QStringLiteral("star rating"), QStringLiteral("StoryGraph rating")},
    };
    return table;
}

QString ImportService::readFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    FileDescriptor file;
    // Non-blocking, so a FIFO or a device cannot hold the open; only a
    // regular file is read.
    file.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0)
        throw FileSystemError(posixError(path, errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        throw FileSystemError(posixError(path, errno));
    if (!S_ISREG(info.st_mode))
        throw FileSystemError(QStringLiteral("%1: not a regular file").arg(path));
    if (info.st_size > kMaxFileBytes)
        throw FormatError(kTooLargeMessage);

    // Room for one byte past the limit tells a file that grew since the check.
    QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
        if (size == bytes.size()) {
            if (size > kMaxFileBytes)
                break;
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, kMaxFileBytes + 1));
        }
        const ssize_t n = ::read(file.fd, bytes.data() + size, std::size_t(bytes.size() - size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError(posixError(path, errno));
        }
        if (n == 0)
            break;
        size += n;
    }
    if (size > kMaxFileBytes)
        throw FormatError(kTooLargeMessage);
    bytes.truncate(size);

    // fromUtf8 would replace bad bytes silently; the mark is kept so the
    // text's bytes are the file's.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError() || endsMidSequence(bytes))
        throw FormatError(kNotUtf8Message);
    return text;
}

QStringList ImportService::columns(const QString &csv)
{
    CsvReader reader(csv);
    QStringList header;
    if (!reader.next(header))
        throw FormatError(kEmptyMessage);
    for (QString &cell : header)
        cell = trimText(cell);
    return header;
}

ColumnMapping ImportService::suggestMapping(const QString &csv)
{
    return suggestFromHeader(columns(csv));
}

QString ImportService::defaultCoversHost()
{
    return LookupSettings{}.openLibraryCoversHost;
}

QString ImportService::mappingKey(const ColumnMapping &mapping)
{
    Json pairs = Json::array();
    for (const auto &[index, key] : mapping)
        pairs.push_back(Json::array({index, key.toStdString()}));
    return dumpJsonQ(pairs);
}

QList<ParsedBook> ImportService::parseCsv(const QString &csv, const QString &coversHost)
{
    CsvReader reader(csv);
    QStringList header;
    QList<ParsedBook> books;
    if (!reader.next(header))
        return books;
    const HeaderColumns columns(header);
    CsvCells row;
    while (reader.next(row)) {
        if (auto book = parseRow(columns, row.cells, coversHost))
            books.append(std::move(*book));
    }
    return books;
}

ImportPreview ImportService::preview(const QString &csv, const ColumnMapping &mapping, const QString &coversHost)
{
    CsvReader reader(csv);
    QStringList header;
    const bool hasHeader = reader.next(header);
    int titles = 0;
    for (const auto &entry : mapping)
        titles += entry.second == u"title" ? 1 : 0;
    if (!hasHeader || titles == 0)
        throw FormatError(kMapTitleMessage);
    std::array<bool, kFieldCount> used{};
    for (const auto &[index, key] : mapping) {
        const int field = fieldIndex(key);
        if (field < 0 || used[field] || index < 0 || index >= header.size())
            throw FormatError(kMapOnceMessage);
        used[field] = true;
    }

    const QString key = mappingKey(mapping);
    const bool custom = key != mappingKey(suggestFromHeader(header));
    if (custom) {
        for (int i = 0; i < header.size(); ++i) {
            const auto it = mapping.find(i);
            header[i] = it != mapping.end() ? it->second : QStringLiteral("__ignored_%1").arg(i);
        }
    }

    qsizetype titleColumn = -1;
    for (qsizetype i = 0; i < header.size() && titleColumn < 0; ++i) {
        if (normalHeader(header[i]) == u"title")
            titleColumn = i;
    }
    if (titleColumn < 0)
        throw FormatError(kNoTitleColumnMessage);

    // Each row is read under the header as parseCsv would read the two-row
    // text of header and row; mapping its cells directly keeps the row's own
    // delimiter, which a second sniff over one row could get wrong. The text
    // is cut into runs at row boundaries, without building the rows; the
    // runs are read and parsed side by side, and their books and errors are
    // joined in row order. The digest reads the whole text again: it is
    // worked out beside the cutting and the rows, on a thread of its own.
    const HeaderColumns columns(header);
    QString digest;
    std::vector<ParsedRows> parts;
    const auto digestOrRows = [&](std::size_t piece) {
        if (piece == 0) {
            digest = previewDigest(csv, custom, key);
            return;
        }
        const QStringView text(csv);
        std::vector<RowRun> runs;
        for (qint64 n = 2;;) {
            const qsizetype from = reader.position();
            const qsizetype rows = reader.skip(kRowsPerRun);
            runs.push_back(RowRun{text.sliced(from, reader.position() - from), reader.delimiter(), n});
            n += rows;
            if (rows < kRowsPerRun)
                break;
        }
        parts.resize(runs.size());
        const auto parseOne = [&](std::size_t k) { parts[k] = parseRun(runs[k], columns, titleColumn, coversHost); };
        runSideBySide(runs.size(), parseOne);
    };
    runSideBySide(2, digestOrRows, 2);
    qsizetype bookCount = 0;
    for (const ParsedRows &part : parts)
        bookCount += part.books.size();
    QList<ParsedBook> books;
    QStringList errors;
    books.reserve(bookCount);
    std::vector<std::shared_ptr<void>> heapMarks;
    for (ParsedRows &part : parts) {
        books.append(std::move(part.books));
        errors.append(std::move(part.errors));
        if (part.heapMark && std::find(heapMarks.begin(), heapMarks.end(), part.heapMark) == heapMarks.end())
            heapMarks.push_back(std::move(part.heapMark));
    }
    return ImportPreview(std::move(digest), std::move(books), std::move(errors), std::move(heapMarks));
}

QCoro::Task<ImportResult> ImportService::importPreview(ImportPreview preview,
                                                      std::function<void(const ImportProgress &)> progress,
                                                      std::function<bool()> pauseRequested) const
{
    // Held for the whole run: the repository keeps its database alive.
    const std::shared_ptr<BookRepository> repository = m_repository;
    AppDatabase &db = repository->database();
    const qint64 valid = preview.books().size();
    const qint64 errors = preview.errors().size();

    const auto read = [](Connection &c, const QString &digest, qint64 rows, qint64 previewErrors) {
        return readJob(c, digest, rows, previewErrors);
    };
    ImportProgress current = co_await db.run(read, preview.digest(), valid, errors);
    if (progress)
        progress(current);
    // Each batch's last step: the shelf's search texts take in its rows, so
    // that the first search after the import has none left to take in, with
    // no transaction of their own. Should the commit still fail, the texts
    // may hold rows that were rolled back: they are read anew.
    const auto batch = [](Connection &c, const ImportPreview &p, const std::function<bool()> &pause) {
        try {
            return c.transaction([&] {
                const ImportProgress done = runBatch(c, p, pause);
                ShelfSearch::catchUp(c);
                return done;
            });
        } catch (...) {
            ShelfSearch::forget(c);
            throw;
        }
    };
    const auto enlarge = [](Connection &c) {
        const qint64 before = c.queryInt64("PRAGMA cache_size").value_or(-2000);
        c.exec("PRAGMA cache_size=-" + std::to_string(kImportPageCacheKib));
        return before;
    };
    const qint64 cacheBefore = co_await db.run(enlarge);
    bool paused = false;
    std::exception_ptr failure;
    try {
        while (current.nextRow < valid) {
            if (pauseRequested && pauseRequested()) {
                paused = true;
                break;
            }
            current = co_await db.run(batch, preview, pauseRequested);
            if (progress)
                progress(current);
            // Lets the screen draw the progress between batches.
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The cache as it was, whatever ended the run (a closed database cannot
    // be set back, nor needs it).
    const auto restore = [](Connection &c, qint64 size) { c.exec("PRAGMA cache_size=" + std::to_string(size)); };
    try {
        co_await db.run(restore, cacheBefore);
    } catch (...) {
    }
    // The page cache goes back to the allocator, which keeps it mapped
    // (some MB after an import) unless handed back.
    handBackFreedMemory();
    if (failure)
        std::rethrow_exception(failure);
    co_return current.result(paused);
}

} // namespace veltrane
