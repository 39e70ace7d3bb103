/*
 * Transfers book covers between the local library and the account server, one page of copies at a
 * time. A pass selects rows by SQL, stamps an attempt in one transaction, does file and network
 * work outside any transaction, and stores the result in another that first checks the copy still
 * has the selected path. The extension record links the steps: coverLocalSource is the path last
 * transferred, coverAppliedHash the server hash last reconciled, and remoteCover the server's
 * reference. A download pass first examines some reconciled files, so that damaged ones are
 * fetched again. Guards between the awaits stop the work once the account has changed.
 */
#include "data/sync/cover_sync_service.h"

#include "data/api/api_client.h"
#include "data/books/book_repository.h"
#include "data/covers/cover_recovery_service.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/api/api_exception.h"
#include "data/outbox/book_sync_store.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/worker_runner.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace veltrane {

namespace {

// Thrown by transferAll at the end of a pass, both when a copy failed and when a full pass leaves
// copies of its direction waiting.
const QString kPendingMessage =
    QStringLiteral("Some covers are still pending. Sync again to continue; restore missing photos from a full backup.");
const QString kFormatMessage = QStringLiteral("Choose a JPEG, PNG or WebP cover image under 40 megapixels.");
const QString kFrameMessage = QStringLiteral("This cover could not be read. Your original photo is safe.");
const QString kCoverTooLargeMessage = QStringLiteral("Choose a smaller cover image to sync.");

// These reasons are stored with a failed copy. retryCopy compares the stored text with the two
// local ones to choose a direction, so changing their spelling would send issues already recorded
// down the other branch.
const QString kTransferFailed = QStringLiteral("transfer_failed");
const QString kVerificationFailed = QStringLiteral("verification_failed");
const QString kLocalMissing = QStringLiteral("local_missing");
const QString kLocalUnreadable = QStringLiteral("local_unreadable");

// The formats a cover may come in, in the order they are tried. Each is the
// name Qt's image handler reports for a picture it recognises by content;
// anything else (HEIC and HEIF among them) is refused.
constexpr std::array<const char *, 14> kFormats = {"jpeg", "png", "gif", "webp", "tiff", "psd", "exr",
                                                   "bmp",  "pbm", "pgm", "ppm", "tga",  "ico", "pvr"};

// A decoded picture may take at most this much memory: 40 megapixels at four
// bytes each, with room for the handlers' own rounding.
constexpr int kAllocationLimitMb = 256;

// Tried from best to worst at the full target size; the first result that fits the byte limit is
// used. The fallback quality below is used once, on a picture scaled down further.
constexpr std::array<int, 3> kQualities = {85, 70, 55};
constexpr int kFallbackQuality = 65;

// The types an upload reply may name. fileExtensionOf maps the same three, so a type added to one
// belongs in the other as well, or downloads of it would be refused.
const QStringList kRemoteMimes = {QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                  QStringLiteral("image/webp")};

// Gives an empty text for any other type, which downloadOne turns into an error before it builds a
// file name.
QString fileExtensionOf(const QString &mime)
{
    if (mime == QLatin1String("image/jpeg"))
        return QStringLiteral("jpg");
    if (mime == QLatin1String("image/png"))
        return QStringLiteral("png");
    if (mime == QLatin1String("image/webp"))
        return QStringLiteral("webp");
    return {};
}

// --- pictures -----------------------------------------------------------------

// The recognised format of the bytes, or empty. The reader is left at the
// start of the picture, its size not yet read.
QByteArray recognisedFormat(QBuffer &buffer)
{
    const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
    // The reader created on this buffer starts at the current position, so it has to be back at
    // the first byte.
    buffer.seek(0);
    for (const char *known : kFormats) {
        // An unknown picture has an empty format, which matches no entry and falls through to the
        // empty result.
        if (format == known)
            return format;
    }
    return {};
}

// What the header alone tells about a picture. The defaults fail withinLimit, so a check that
// stopped early counts as a refusal.
struct HeaderCheck {
    bool recognised = false;
    qint64 width = 0;
    qint64 height = 0;
    bool withinLimit() const { return recognised && width > 0 && height > 0 && width * height <= CoverSyncService::maxPixels; }
};

// Format and header size, without decoding the pixels. Sizes are 64-bit so
// a header of two large sides cannot overflow the product.
HeaderCheck readHeader(QImageReader &reader, const QByteArray &format)
{
    HeaderCheck out;
    if (format.isEmpty())
        return out;
    out.recognised = true;
    // QImageReader gives an invalid size of -1 by -1 when it cannot tell the dimensions;
    // withinLimit refuses that because both sides must be above zero.
    const QSize size = reader.size();
    out.width = size.width();
    out.height = size.height();
    return out;
}

// The longer side down to `side` (a square by its width); smaller pictures stay.
QImage fitWithin(const QImage &image, int side)
{
    const qint64 w = image.width();
    const qint64 h = image.height();
    if (w <= side && h <= side)
        return image;
    qint64 newW = side;
    qint64 newH = side;
    // Adding half the divisor rounds to the nearest pixel: 3000 by 2000 fitted to 1600 gives
    // (3200000 + 1500) / 3000 = 1067. The minimum of 1 matters for extreme shapes: 5000 by 1 would
    // give a height of 0, and scaling to that yields a null image.
    if (w >= h)
        newH = std::max<qint64>(1, (h * side + w / 2) / w);
    else
        newW = std::max<qint64>(1, (w * side + h / 2) / h);
    return image.scaled(int(newW), int(newH), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// JPEG has no transparency: transparent pixels would turn black, so they
// go onto white first.
QImage opaque(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return image;
    // RGB32 has no alpha channel, so the result passes through this function unchanged if it is
    // given again.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    // Painting has to be finished before the picture it draws on is returned.
    painter.end();
    return flat;
}

// Encodes into memory, so that prepareCover can compare the size of several attempts without
// touching the disk.
QByteArray encodeJpeg(const QImage &image, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", quality))
        throw FormatError(kFrameMessage);
    return out;
}

// --- files --------------------------------------------------------------------

// Reads at most `limit` + 1 bytes, so a caller can tell a file that grew
// beyond the limit.
QByteArray readFile(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Could not read the cover file: %1").arg(file.errorString()));
    QByteArray bytes = file.read(limit + 1);
    // A failed read can return few or no bytes, just as a short file does; only the error state
    // tells the two apart.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(QStringLiteral("Could not read the cover file: %1").arg(file.errorString()));
    return bytes;
}

// Writes the bytes to a new file and flushes them to the disk before it is
// closed.
void writeFlushed(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // NewOnly makes the open fail when the name exists, so a partial file of another write is
    // never overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw FileSystemError(QStringLiteral("Could not write the cover file: %1").arg(file.errorString()));
    // The flush hands QFile's own buffer to the system. Without it the fsync below could miss
    // bytes still held in the process.
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("Could not write the cover file: %1").arg(file.errorString()));
    // The data must be on the disk before the rename in writeLocked, or a power loss could leave
    // the final name on an incomplete file.
    if (::fsync(file.handle()) != 0)
        throw FileSystemError(QStringLiteral("Could not write the cover file: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    file.close();
}

// POSIX rename: replaces an existing target in one step.
void replaceFile(const QString &from, const QString &to)
{
    // QFile::rename refuses an existing target, which is why the C function is used here.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw FileSystemError(QStringLiteral("Could not store the cover file: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
}

// Checks the size first to avoid reading a large file, and again after reading because the file
// may have grown in between. A file that exists but cannot be read raises FileSystemError instead
// of giving false.
bool fileHasHash(const QString &path, const QString &hash)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > CoverSyncService::maxCoverBytes)
        return false;
    const QByteArray bytes = readFile(path, CoverSyncService::maxCoverBytes);
    return bytes.size() <= CoverSyncService::maxCoverBytes && sha256Hex(bytes) == hash;
}

// Microseconds since the epoch, used to give partial files distinct names.
qint64 coverNowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --- database steps (each runs inside one transaction) -------------------------

std::optional<QString> coverJsonText(const Json &value)
{
    // A JSON null, a number or an object gives no text, so a malformed record reads the same as
    // one without the value.
    if (value.is_string())
        return toQ(value.get<std::string>());
    return std::nullopt;
}

// The reverse of coverJsonText: no path is stored as an explicit JSON null, the form the upload
// query's json_type test looks for.
Json coverTextOrNull(const std::optional<QString> &text) { return text ? Json(toStd(*text)) : Json(nullptr); }

// A missing row, text that does not parse and JSON that is not an object all become an empty
// object, so callers can look up keys without checking the record first.
Json extensionRecord(Connection &c, const QString &uuid)
{
    const auto text = c.queryText("SELECT record FROM book_extensions WHERE uuid = ?", uuid);
    if (!text)
        return Json::object();
    auto parsed = tryParseJson(*text);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// A missing key and a stored null look the same to callers.
Json keyOf(const Json &record, const char *key)
{
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

// The live copy whose cover path is still `path`.
std::optional<Book> unchangedCopy(Connection &c, const QString &uuid, const std::optional<QString> &path)
{
    // The comparison is between optionals, so a copy without a cover matches a row selected
    // without one. Steps that store a result call this again inside their own transaction, because
    // the user may have changed or deleted the copy while a file or request was being awaited.
    std::optional<Book> book = BooksTable::getByUuid(c, uuid);
    if (!book || book->deleted || book->localCoverPath != path)
        return std::nullopt;
    return book;
}

// One selected copy, with the path it had at that moment. The later steps compare against this
// path to notice a change.
struct Row {
    qint64 id = 0;
    QString uuid;
    std::optional<QString> path;
    QString hash;
};

// Upload-pending: the cover path differs from the one last transferred.
// Either the copy has a cover path the record does not name, or it has none
// while the record still names one. Each half starts from the few rows that
// can qualify, through a partial index (see Schema::createShelfIndexes,
// whose conditions these repeat): comparing every copy with its extension
// record took most of a pass with nothing to do on a large library.
// "+b.deleted" keeps the shelf's partial index (deleted = 0) out, and CROSS
// JOIN keeps the extensions outer in the second half; SQLite without
// statistics would walk every copy instead.
const char *const kUploadPendingSql =
    "SELECT id, uuid, local_cover_path FROM ("
    "SELECT b.id, b.uuid, b.local_cover_path, e.record FROM books b LEFT JOIN book_extensions e ON e.uuid = b.uuid "
    "WHERE b.local_cover_path IS NOT NULL AND +b.deleted = 0 "
    "AND b.local_cover_path IS NOT json_extract(e.record, '$.coverLocalSource') "
    "UNION ALL "
    "SELECT b.id, b.uuid, b.local_cover_path, e.record FROM book_extensions e CROSS JOIN books b ON b.uuid = e.uuid "
    "WHERE json_valid(e.record) AND json_type(e.record, '$.coverLocalSource') <> 'null' "
    "AND b.local_cover_path IS NULL AND +b.deleted = 0) "
    "ORDER BY COALESCE(json_extract(record, '$.coverUploadAttemptAt'), 0), id LIMIT ?";

// Download-pending: no other cover put on the copy since the last transfer,
// and the server's cover is not the one last reconciled. The few extension
// records whose server cover differs from the applied one come first,
// through their partial index, and each copy is found by its uuid.
const char *const kDownloadPendingSql =
    "SELECT b.id, b.uuid, b.local_cover_path FROM book_extensions e CROSS JOIN books b ON b.uuid = e.uuid "
    "WHERE json_valid(e.record) AND COALESCE(json_extract(e.record, '$.remoteCover.sha256'), '') "
    "<> COALESCE(json_extract(e.record, '$.coverAppliedHash'), '') AND +b.deleted = 0 "
    "AND (b.local_cover_path IS NULL OR b.local_cover_path = json_extract(e.record, '$.coverLocalSource')) "
    "%1 ORDER BY COALESCE(json_extract(e.record, '$.coverDownloadAttemptAt'), 0), b.id LIMIT ?";

QList<Row> readRows(Statement &s)
{
    QList<Row> rows;
    while (s.step()) {
        Row row;
        row.id = s.int64(0);
        row.uuid = s.text(1);
        row.path = s.optionalText(2);
        // Only the repair query selects a fourth column, the applied hash; rows for uploads and
        // downloads keep an empty hash.
        if (s.columnCount() > 3)
            row.hash = s.text(3);
        rows.append(row);
    }
    return rows;
}

// A named copy is returned even if it is not upload-pending, so a retry can send an unchanged
// cover again. The limit applies only to the general query.
QList<Row> uploadRows(Connection &c, const std::optional<QString> &onlyUuid, int limit)
{
    if (onlyUuid) {
        Statement s = c.query("SELECT id, uuid, local_cover_path FROM books WHERE deleted = 0 AND uuid = ?", *onlyUuid);
        return readRows(s);
    }
    Statement s = c.query(kUploadPendingSql, limit);
    return readRows(s);
}

// Unlike uploadRows, a named copy must still be download-pending here; otherwise the list is empty
// and the pass has nothing to transfer.
QList<Row> downloadRows(Connection &c, const std::optional<QString> &onlyUuid, int limit)
{
    if (onlyUuid) {
        // The extra condition goes in at %1, ahead of LIMIT, so the uuid has to be bound before
        // the limit.
        const std::string sql = QString::fromLatin1(kDownloadPendingSql).arg(QStringLiteral("AND b.uuid = ?")).toStdString();
        Statement s = c.query(sql, *onlyUuid, limit);
        return readRows(s);
    }
    const std::string sql = QString::fromLatin1(kDownloadPendingSql).arg(QString()).toStdString();
    Statement s = c.query(sql, limit);
    return readRows(s);
}

// Pages by id through copies with nothing pending: the path is the one last transferred, and the
// applied hash equals the server's. A copy that markDamaged has touched lacks the applied hash and
// drops out of this query until it has been downloaded again.
QList<Row> repairRows(Connection &c, qint64 after)
{
    Statement s = c.query(
        "SELECT b.id, b.uuid, b.local_cover_path, json_extract(e.record, '$.coverAppliedHash') "
        "FROM books b JOIN book_extensions e ON e.uuid = b.uuid "
        "WHERE b.local_cover_path IS NOT NULL AND +b.deleted = 0 AND b.id > ? "
        "AND b.local_cover_path = json_extract(e.record, '$.coverLocalSource') "
        "AND json_extract(e.record, '$.coverAppliedHash') IS NOT NULL "
        "AND json_extract(e.record, '$.coverAppliedHash') = json_extract(e.record, '$.remoteCover.sha256') "
        "ORDER BY b.id LIMIT ?",
        after, CoverSyncService::repairPageSize);
    return readRows(s);
}

void beginAttempt(Connection &c, const QString &uuid, CoverTransferDirection direction, qint64 nowMs)
{
    const char *key = direction == CoverTransferDirection::upload ? "coverUploadAttemptAt" : "coverDownloadAttemptAt";
    // The stamp is written before the transfer starts. Since the pending queries sort by it, with
    // 0 for copies not yet tried, a cover that keeps failing moves behind those that have waited
    // longer and cannot block the page.
    BookSyncStore::updateExtensions(c, uuid, Json{{key, nowMs}});
    CoverRecoveryService::attempt(c, uuid, direction, nowMs);
}

void recordFailure(Connection &c, const QString &uuid, const std::optional<QString> &path, const QString &reason,
                   CoverTransferDirection direction, qint64 nowMs)
{
    // If the user changed the cover or deleted the copy during the transfer, the failure concerns
    // a picture the copy no longer has and is dropped.
    if (unchangedCopy(c, uuid, path))
        CoverRecoveryService::fail(c, uuid, reason, direction, nowMs);
}

// Stores a finished upload, or with a null reference the removal of a cover. All three writes
// belong to one transaction, so the reference and the bookkeeping cannot disagree.
void applyUpload(Connection &c, const QString &uuid, const std::optional<QString> &path, const Json &reference)
{
    // A cover replaced while the old one was being sent must not receive the old one's reference.
    if (!unchangedCopy(c, uuid, path))
        return;
    BookRepository::applyPatch(c, uuid, Json{{"remoteCover", reference}});
    // Recording the path ends the upload-pending state. Recording the same hash as in the
    // reference keeps the copy from counting as download-pending for the picture it has just sent.
    BookSyncStore::updateExtensions(
        c, uuid, Json{{"coverLocalSource", coverTextOrNull(path)},
                      {"coverAppliedHash", reference.is_object() ? reference["sha256"] : Json(nullptr)}});
    CoverRecoveryService::clear(c, uuid);
}

// Result of the first transaction of a download.
struct DownloadStart {
    // False when the copy no longer qualifies: the attempt is not begun.
    bool pending = false;
    // Read in the transaction that begins the attempt, so it is the reference that was current
    // when the copy was found pending.
    Json remoteCover;
};

// The copy is still download-pending with the path its row was selected
// with: a cover the user put on it since then is never replaced or cleared.
bool stillDownloadPending(Connection &c, const QString &uuid, const std::optional<QString> &path)
{
    if (!unchangedCopy(c, uuid, path))
        return false;
    const Json record = extensionRecord(c, uuid);
    // A copy without a cover may receive one. A copy with a path qualifies only if that path came
    // from the last transfer; a different one is the user's own choice and waits for upload.
    if (path && coverJsonText(keyOf(record, "coverLocalSource")) != path)
        return false;
    const Json remote = keyOf(record, "remoteCover");
    const std::optional<QString> remoteHash = remote.is_object() ? coverJsonText(keyOf(remote, "sha256")) : std::nullopt;
    // A missing hash counts as empty text on both sides, matching the COALESCE in the download
    // query. With no remote hash but an applied one the copy is pending, which leads to the
    // removal of its cover; with neither it is not.
    return remoteHash.value_or(QString()) != coverJsonText(keyOf(record, "coverAppliedHash")).value_or(QString());
}

void applyRemoval(Connection &c, const QString &uuid, const std::optional<QString> &path)
{
    std::optional<Book> book = unchangedCopy(c, uuid, path);
    // The server's reference is read again because it may have been set since the attempt began,
    // and then the copy should keep its path until the new cover arrives.
    if (!book || !keyOf(BookSyncStore::details(c, uuid), "remoteCover").is_null())
        return;
    book->localCoverPath = std::nullopt;
    BooksTable::updateBook(c, *book);
    // Clearing the source together with the path matters: a source left behind would make the copy
    // look upload-pending, as if the user had removed the cover.
    BookSyncStore::updateExtensions(c, uuid, Json{{"coverLocalSource", nullptr}, {"coverAppliedHash", nullptr}});
    CoverRecoveryService::clear(c, uuid);
}

// False for a null or malformed reference, so a cover removed on the server matches no hash.
bool remoteHashIs(const Json &remote, const QString &hash)
{
    return remote.is_object() && coverJsonText(keyOf(remote, "sha256")) == hash;
}

void applyDownload(Connection &c, const QString &uuid, const std::optional<QString> &path, const QString &hash,
                   const QString &target)
{
    std::optional<Book> book = unchangedCopy(c, uuid, path);
    // If the server's cover changed during the download, the result is dropped. The applied hash
    // stays as it was, so the newer cover can still be picked up by a later pass.
    if (!book || !remoteHashIs(keyOf(BookSyncStore::details(c, uuid), "remoteCover"), hash))
        return;
    book->localCoverPath = target;
    BooksTable::updateBook(c, *book);
    // The new path is recorded as the source too; otherwise the downloaded cover would differ from
    // it and be queued for upload.
    BookSyncStore::updateExtensions(c, uuid, Json{{"coverLocalSource", toStd(target)}, {"coverAppliedHash", toStd(hash)}});
    CoverRecoveryService::clear(c, uuid);
}

// The copy and its record still as the repair pass read them.
bool stillReconciled(Connection &c, const QString &uuid, const QString &path, const QString &hash)
{
    if (!unchangedCopy(c, uuid, path))
        return false;
    // The path alone is not enough: another transfer may have finished since the page was read and
    // recorded a new hash for the copy.
    const Json record = extensionRecord(c, uuid);
    return coverJsonText(keyOf(record, "coverLocalSource")) == path && coverJsonText(keyOf(record, "coverAppliedHash")) == hash;
}

void markDamaged(Connection &c, const QString &uuid, const QString &path, const QString &hash, qint64 nowMs)
{
    // The server must still hold this very cover, since clearing the applied hash relies on it
    // being fetched again.
    if (!stillReconciled(c, uuid, path, hash)
        || !remoteHashIs(keyOf(BookSyncStore::details(c, uuid), "remoteCover"), hash))
        return;
    // Without the applied hash the copy is download-pending again.
    BookSyncStore::updateExtensions(c, uuid, Json{{"coverAppliedHash", nullptr}});
    CoverRecoveryService::fail(c, uuid, QStringLiteral("synchronized_file_damaged"), CoverTransferDirection::download,
                               nowMs);
}

// Leaves the applied hash in place, unlike markDamaged, so the copy does not become
// download-pending. Only an issue of the upload kind is recorded, and retryCopy answers that
// reason with another upload.
void markMissing(Connection &c, const QString &uuid, const QString &path, const QString &hash, qint64 nowMs)
{
    if (stillReconciled(c, uuid, path, hash))
        CoverRecoveryService::fail(c, uuid, kLocalMissing, CoverTransferDirection::upload, nowMs);
}

// The facts retryCopy needs to choose a direction, read together in one database step.
struct RetryState {
    // True when the copy has a cover, or lacks one, in a way its record does not yet reflect; this
    // is the upload-pending condition.
    bool pathChanged = false;
    // Empty when the record holds no issue or its reason is not text.
    QString reason;
};

std::optional<RetryState> retryState(Connection &c, const QString &uuid)
{
    const std::optional<Book> book = BooksTable::getByUuid(c, uuid);
    // A deleted or unknown copy gives no state, and the retry then ends without an error.
    if (!book || book->deleted)
        return std::nullopt;
    const Json record = extensionRecord(c, uuid);
    RetryState out;
    out.pathChanged = book->localCoverPath != coverJsonText(keyOf(record, "coverLocalSource"));
    const Json issue = keyOf(record, "coverIssue");
    if (issue.is_object())
        out.reason = coverJsonText(keyOf(issue, "reason")).value_or(QString());
    return out;
}

// The file of a downloaded cover still holds that cover and decodes.
QCoro::Task<bool> downloadedFileIsGood(QString file, QString hash)
{
    // Any exception, such as a file that cannot be opened, counts as a bad file, so the repair
    // pass goes on to the next copy.
    try {
        const QFileInfo info(file);
        if (!info.isFile() || info.size() > CoverSyncService::maxCoverBytes)
            co_return false;
        const QByteArray bytes = readFile(file, CoverSyncService::maxCoverBytes);
        if (bytes.size() > CoverSyncService::maxCoverBytes || sha256Hex(bytes) != hash)
            co_return false;
        // Decoding comes last because it costs the most; a wrong size or hash has already ended
        // the check.
        co_return co_await CoverSyncService::readableOnWorker(bytes);
    } catch (...) {
        co_return false;
    }
}

// Tells a file written by downloadOne, whose name carries the hash of its content, from a picture
// the user chose. Only for the former can the stored hash be compared with the file itself.
bool isDownloadedCoverOf(const QString &path, const QString &hash)
{
    // Anchored as a whole: "$" alone would also accept a final line break.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("assets/[a-f0-9]{64}\\.(jpg|jpeg|png|webp|heic|heif)")));
    return pattern.match(path).hasMatch() && path.startsWith(QStringLiteral("assets/") + hash + u'.');
}

// Writes a verified download under the folder's lock: nothing here waits
// on the database.
QCoro::Task<void> writeLocked(CoverAssetStore covers, QString reference, QString hash, QByteArray bytes,
                              CoverSyncService::PassCheck current, std::function<QCoro::Task<void>()> guard)
{
    const QString target = covers.resolveManagedPath(reference);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw FileSystemError(QStringLiteral("Could not create the cover folder."));
    co_await guard();
    // The name is derived from the hash, so copies with the same cover share a file. One that
    // already holds the right bytes is left alone, while a damaged one is replaced below.
    if (fileHasHash(target, hash))
        co_return;

    // The partial file lies next to its target, so the rename stays within one file system and
    // readers see either the old file or the complete new one. The time in the name avoids
    // clashing with a remainder of an earlier run.
    const QString partial = target + u'.' + QString::number(coverNowMicros()) + QStringLiteral(".download-part");
    std::exception_ptr error;
    try {
        writeFlushed(partial, bytes);
        // Asked again after the write, as the account may have changed since; the target is then
        // left untouched.
        co_await guard();
        replaceFile(partial, target);
    } catch (...) {
        // Kept so that the clean-up below runs on both outcomes before the failure goes on to the
        // caller.
        error = std::current_exception();
    }
    // After a successful rename the partial name is gone, so this removes a file only when a step
    // above failed.
    if (QFileInfo::exists(partial))
        QFile::remove(partial);
    if (error)
        std::rethrow_exception(error);
}

// Takes the check by value: the copy lives in this coroutine's own frame and does not depend on
// the lambda in writeCover that starts it.
QCoro::Task<void> guardWith(CoverSyncService::PassCheck current)
{
    const bool ok = co_await current();
    if (!ok)
        throw ApiException(QStringLiteral("The account changed. Cover sync stopped."));
}

} // namespace

// `prepare` may be empty, in which case uploadOne uses prepareOnWorker. An empty `now` is replaced
// here by the system clock in milliseconds, so m_now can be called without a test.
CoverSyncService::CoverSyncService(std::shared_ptr<AppDatabase> database, CoverAssetStore covers,
                                   std::shared_ptr<ApiClient> api, PrepareFunction prepare, Clock now)
    : m_database(std::move(database)), m_covers(std::move(covers)), m_api(std::move(api)),
      m_prepare(std::move(prepare)),
      m_now(now ? std::move(now) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
{
}

// Accepts exactly 64 lower-case hex digits. The strict form matters because downloadOne puts the
// text into a file name, where a slash or dots would change the path.
bool CoverSyncService::isCoverHash(const QString &text)
{
    // Anchored as a whole: "$" alone would also accept a final line break.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    return pattern.match(text).hasMatch();
}

// Throws instead of returning a flag, so one awaited line ends the caller. The check is taken by
// reference, which the callers here satisfy by awaiting at once while they hold it.
QCoro::Task<void> CoverSyncService::_guard(const PassCheck &current)
{
    const bool ok = co_await current();
    if (!ok)
        throw ApiException(QStringLiteral("The account changed. Cover sync stopped."));
}

// --- pictures -----------------------------------------------------------------

QByteArray CoverSyncService::prepareCover(const QByteArray &bytes)
{
    // Turns any accepted picture into a JPEG within the byte limit: recognise the format, check
    // the header, decode, scale, flatten onto white, then encode with falling quality. The header
    // check comes before decoding so that huge dimensions are refused without allocating their
    // pixels.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = recognisedFormat(buffer);
    QImageReader reader(&buffer, format);
    // The format was already found from the content; this ties the reader to that handler and
    // keeps it from probing others.
    reader.setDecideFormatFromContent(false);
    // QImageReader holds this limit as a static setting, so it applies to the whole process and
    // not just to this reader.
    reader.setAllocationLimit(kAllocationLimitMb);
    // Applies the orientation stored in a photo to its pixels, since the JPEG encoded below is
    // made from the pixels alone. A quarter turn swaps the sides but leaves the pixel count of the
    // header check unchanged.
    reader.setAutoTransform(true);
    // An unrecognised picture arrives here with an empty format and is refused before the reader
    // is asked for anything.
    if (!readHeader(reader, format).withinLimit())
        throw FormatError(kFormatMessage);

    QImage image;
    if (!reader.read(&image) || image.isNull())
        throw FormatError(kFrameMessage);

    // Scaling first means that only the smaller picture is painted onto white.
    const QImage fitted = opaque(fitWithin(image, longSide));
    image = QImage(); // the full picture is not needed any more
    // If quality 85 is too large and 70 fits, the 70 version is returned and 55 is not tried.
    for (int quality : kQualities) {
        QByteArray jpeg = encodeJpeg(fitted, quality);
        if (jpeg.size() <= maxCoverBytes)
            return jpeg;
    }
    // Starts from the picture already scaled and flattened, as the original has been released.
    QByteArray small = encodeJpeg(fitWithin(fitted, fallbackLongSide), kFallbackQuality);
    if (small.size() <= maxCoverBytes)
        return small;
    throw FormatError(kCoverTooLargeMessage);
}

// Decodes the whole picture, because a good header can precede truncated pixels. The orientation
// is not applied here, since the decoded picture is thrown away.
bool CoverSyncService::_readableImage(const QByteArray &bytes)
{
    try {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        const QByteArray format = recognisedFormat(buffer);
        QImageReader reader(&buffer, format);
        reader.setDecideFormatFromContent(false);
        reader.setAllocationLimit(kAllocationLimitMb);
        if (!readHeader(reader, format).withinLimit())
            return false;
        QImage image;
        return reader.read(&image) && !image.isNull();
    } catch (...) {
        return false;
    }
}

QCoro::Task<QByteArray> CoverSyncService::prepareOnWorker(QByteArray bytes)
{
    // The job owns the bytes, so they stay valid on the worker whatever happens to the caller's
    // variables. The picture work is kept away from the calling thread because decoding and
    // scaling can take long.
    auto job = [bytes = std::move(bytes)] { return prepareCover(bytes); };
    return runOnWorker(std::move(job));
}

QCoro::Task<bool> CoverSyncService::readableOnWorker(QByteArray bytes)
{
    auto job = [bytes = std::move(bytes)] { return _readableImage(bytes); };
    return runOnWorker(std::move(job));
}

// --- upload -------------------------------------------------------------------

QCoro::Task<void> CoverSyncService::uploadPending(AuthSession session, PassCheck current,
                                                  std::optional<QString> onlyUuid) const
{
    co_await transferAll(std::move(session), std::move(current), std::move(onlyUuid), CoverTransferDirection::upload);
}

// The transfer of one page of copies in one direction. Each copy's failure
// is recorded and the rest go on; a changed account ends the whole
// operation at the next guard, unrecorded. It fails afterwards when a copy
// failed, or when a full pass leaves copies waiting.
QCoro::Task<void> CoverSyncService::transferAll(AuthSession session, PassCheck current,
                                                std::optional<QString> onlyUuid,
                                                CoverTransferDirection direction) const
{
    // The local shared pointer keeps the database alive while this coroutine is suspended.
    std::shared_ptr<AppDatabase> db = m_database;
    const bool upload = direction == CoverTransferDirection::upload;
    // Both functions have the same signature, so the page query and the final check for remaining
    // copies use the same selection.
    const auto rowsOf = upload ? &uploadRows : &downloadRows;
    co_await _guard(current);
    // Runs before the rows are selected, so a file found damaged here can be fetched in this same
    // pass.
    if (!upload)
        co_await _repairMissingFiles(current);
    const QList<Row> rows = co_await toTask(db->run(rowsOf, onlyUuid, transferPageSize));

    bool failed = false;
    for (const Row &row : rows) {
        co_await _guard(current);
        // The transfer updates this as it moves from stage to stage, so after an exception it
        // names the stage that failed.
        QString reason = kTransferFailed;
        std::exception_ptr error;
        try {
            if (upload)
                co_await uploadOne(session, current, row.uuid, row.path, &reason);
            else
                co_await downloadOne(session, current, row.uuid, row.path, &reason);
        } catch (...) {
            // C++ does not allow co_await inside a catch block, so the exception is kept and the
            // failure is recorded after it.
            error = std::current_exception();
        }
        if (!error)
            continue;
        // The try block also catches the exception of a guard inside the transfer. Asking again
        // here, outside of it, lets a changed account end the pass before a failure is written for
        // it.
        co_await _guard(current);
        co_await toTask(db->transaction(recordFailure, row.uuid, row.path, reason, direction, m_now()));
        failed = true;
    }

    co_await _guard(current);
    // One row is enough to know that something is waiting. For a single copy the answer is
    // ignored: other pending covers do not make its retry fail.
    const QList<Row> left = co_await toTask(db->run(rowsOf, std::optional<QString>(), 1));
    // If a full page succeeds but five more copies are pending, the pass still ends with the
    // pending message, and the next sync continues with those.
    if (failed || (!onlyUuid && !left.isEmpty()))
        throw ApiException(kPendingMessage);
}

QCoro::Task<void> CoverSyncService::uploadOne(const AuthSession &session, const PassCheck &current, QString uuid,
                                              std::optional<QString> path, QString *reason) const
{
    std::shared_ptr<AppDatabase> db = m_database;
    std::shared_ptr<ApiClient> api = m_api;
    co_await _guard(current);
    // Committed on its own, so no transaction stays open during the file and network work, and the
    // attempt counts even if the program stops midway.
    co_await toTask(db->transaction(beginAttempt, uuid, CoverTransferDirection::upload, m_now()));
    *reason = kTransferFailed;

    // Stays null for a copy without a cover: nothing is read or sent, and applyUpload then records
    // the removal.
    Json reference = nullptr;
    if (path) {
        // Only the library's own cover files are ever read to be sent.
        if (!CoverAssetStore::isManagedReference(*path, QStringLiteral("assets"))
            && !CoverAssetStore::isManagedReference(*path, QStringLiteral("drafts")))
            throw FormatError(QStringLiteral("Unsafe cover reference."));
        const QString file = m_covers.resolveManagedPath(*path);
        m_covers.retainForSession(*path);

        const QFileInfo info(file);
        // A file that is gone gets its own reason, so that a retry tries the upload again instead
        // of fetching the server's cover.
        if (!info.isFile()) {
            *reason = kLocalMissing;
            throw FileSystemError(
                QStringLiteral("A local cover is missing. Restore it from your full backup before syncing."));
        }
        // Refused by its size on disk, before any of it is loaded into memory.
        if (info.size() > maxLocalBytes) {
            *reason = kLocalUnreadable;
            throw FormatError(kCoverTooLargeMessage);
        }
        *reason = kLocalUnreadable;
        // The reason set just above covers both reading and preparing, so a picture that cannot be
        // decoded is also recorded as unreadable.
        const QByteArray bytes = readFile(file, maxLocalBytes);
        // Catches a file that grew after its size was checked, as readFile returns up to one byte
        // more than the limit.
        if (bytes.size() > maxLocalBytes)
            throw FormatError(kCoverTooLargeMessage);
        PrepareFunction prepare = m_prepare ? m_prepare : PrepareFunction(&CoverSyncService::prepareOnWorker);
        const QByteArray prepared = co_await prepare(bytes);

        *reason = kTransferFailed;
        // Preparing may take a while; the token must not be used once the account it belongs to
        // has changed.
        co_await _guard(current);
        Json body = Json::object();
        body["token"] = toStd(session.token);
        body["action"] = "put";
        body["content"] = prepared.toBase64().toStdString();
        const QString coverPathText = QString::fromLatin1(coverPath);
        const Json reply = co_await api->post(coverPathText, std::move(body));
        co_await _guard(current);

        *reason = kVerificationFailed;
        const Json cover = reply.is_object() ? keyOf(reply, "cover") : Json(nullptr);
        const std::optional<QString> sha = cover.is_object() ? coverJsonText(keyOf(cover, "sha256")) : std::nullopt;
        const std::optional<QString> mime = cover.is_object() ? coverJsonText(keyOf(cover, "mime")) : std::nullopt;
        // The reply has to name the hash of the exact bytes sent, which are the prepared JPEG and
        // not the user's file. The type is checked here because it is stored in the reference, and
        // a later download demands the same one.
        if (!sha || *sha != sha256Hex(prepared) || !mime || !kRemoteMimes.contains(*mime))
            throw ApiException(QStringLiteral("The cover upload could not be verified. Please retry."));
        reference = Json{{"sha256", toStd(*sha)}, {"mime", toStd(*mime)}};
    }

    co_await _guard(current);
    // applyUpload checks the path once more, as the user may have picked another cover during the
    // request.
    co_await toTask(db->transaction(applyUpload, uuid, path, reference));
}

// --- download -----------------------------------------------------------------

QCoro::Task<void> CoverSyncService::downloadMissing(AuthSession session, PassCheck current,
                                                    std::optional<QString> onlyUuid) const
{
    co_await transferAll(std::move(session), std::move(current), std::move(onlyUuid),
                         CoverTransferDirection::download);
}

QCoro::Task<void> CoverSyncService::downloadOne(const AuthSession &session, const PassCheck &current, QString uuid,
                                                std::optional<QString> path, QString *reason) const
{
    std::shared_ptr<AppDatabase> db = m_database;
    std::shared_ptr<ApiClient> api = m_api;
    co_await _guard(current);
    // Checking, stamping and reading the reference share one transaction, so no change can slip in
    // between them.
    const DownloadStart start = co_await toTask(db->transaction(
        [](Connection &c, const QString &uuid, const std::optional<QString> &path, qint64 nowMs) {
            DownloadStart out;
            if (!stillDownloadPending(c, uuid, path))
                return out;
            beginAttempt(c, uuid, CoverTransferDirection::download, nowMs);
            out.pending = true;
            out.remoteCover = keyOf(BookSyncStore::details(c, uuid), "remoteCover");
            return out;
        },
        uuid, path, m_now()));
    *reason = kTransferFailed;
    // Not a failure: the copy was changed or brought up to date after the page was read, so the
    // caller records nothing.
    if (!start.pending)
        co_return;

    if (start.remoteCover.is_null()) {
        // The server has no cover for the copy any more; the file is left
        // to the clean-up.
        co_await _guard(current);
        co_await toTask(db->transaction(applyRemoval, uuid, path));
        co_return;
    }

    // The hash names a request and a file: it must be exactly a SHA-256.
    const std::optional<QString> hash =
        start.remoteCover.is_object() ? coverJsonText(keyOf(start.remoteCover, "sha256")) : std::nullopt;
    // An object without a usable hash is an error, unlike the null reference above, which means
    // removal.
    if (!hash || !isCoverHash(*hash))
        throw ApiException(QStringLiteral("The cover reference could not be read."));
    const std::optional<QString> expectedMime = coverJsonText(keyOf(start.remoteCover, "mime"));

    Json body = Json::object();
    body["token"] = toStd(session.token);
    body["action"] = "get";
    body["sha256"] = toStd(*hash);
    const QString coverPathText = QString::fromLatin1(coverPath);
    const Json reply = co_await api->post(coverPathText, std::move(body));
    co_await _guard(current);

    *reason = kVerificationFailed;
    const QString unverified = QStringLiteral("The downloaded cover could not be verified.");
    const Json cover = reply.is_object() ? keyOf(reply, "cover") : Json(nullptr);
    if (!cover.is_object())
        throw ApiException(unverified);
    const Json content = keyOf(cover, "content");
    // The length of the text is checked before decoding, so an oversized reply does not cost a
    // second large buffer.
    if (!content.is_string() || content.get_ref<const std::string &>().size() > size_t(maxContentChars))
        throw ApiException(unverified);
    // A missing expected type is refused explicitly, because two missing types would otherwise
    // compare as equal.
    if (coverJsonText(keyOf(cover, "sha256")) != hash || !expectedMime || coverJsonText(keyOf(cover, "mime")) != expectedMime)
        throw ApiException(unverified);
    // Strict standard Base64: the text must be exactly the encoding of what
    // it decodes to (no stray characters, whitespace or missing padding).
    const QByteArray encoded = QByteArray::fromStdString(content.get<std::string>());
    // Encoding the result again catches texts that decode but are not canonical: "QR==" carries
    // the bits of the letter A plus stray ones, and A encodes to "QQ==", so it is refused.
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || decoded.decoded.toBase64() != encoded)
        throw ApiException(unverified);
    const QByteArray bytes = decoded.decoded;
    // Computed from the received bytes; the hash named in the reply only showed which cover the
    // server meant to send.
    if (sha256Hex(bytes) != *hash)
        throw ApiException(unverified);
    // A matching hash shows that the bytes are the ones referenced, not that they form a picture,
    // so they are decoded once before being stored.
    const bool readable = co_await readableOnWorker(bytes);
    if (!readable)
        throw ApiException(unverified);
    const QString extension = fileExtensionOf(*expectedMime);
    if (extension.isEmpty())
        throw ApiException(QStringLiteral("Unsupported cover format."));

    // Naming the file after its hash lets copies share it and lets the repair pass recognise and
    // verify it later.
    const QString target = QStringLiteral("assets/") + *hash + u'.' + extension;
    m_covers.retainForSession(target);
    // The file is written before the database names it, so a failed write leaves the copy with its
    // old path and still pending.
    co_await writeCover(target, *hash, bytes, current);

    co_await _guard(current);
    co_await toTask(db->transaction(applyDownload, uuid, path, *hash, target));
}

QCoro::Task<void> CoverSyncService::writeCover(QString reference, QString hash, QByteArray bytes,
                                               PassCheck current) const
{
    // The lambda is not a coroutine itself. It passes copies of its captures to writeLocked, whose
    // frame then owns them, so the write does not depend on how long the lambda lives.
    auto action = [covers = m_covers, reference, hash, bytes, current]() {
        return writeLocked(covers, reference, hash, bytes, current,
                           [current]() { return guardWith(current); });
    };
    co_await m_covers.withFileLock(std::move(action));
}

// --- repair -------------------------------------------------------------------

QCoro::Task<void> CoverSyncService::_repairMissingFiles(PassCheck current) const
{
    std::shared_ptr<AppDatabase> db = m_database;
    const QString key = QString::fromLatin1(integrityCursorKey);
    // The id of the last copy examined by an earlier pass, or 0 to begin at the start of the
    // library.
    const qint64 cursor = co_await toTask(db->run([](Connection &c, const QString &key) {
        return BookSyncStore::cursor(c, key);
    }, key));
    co_await _guard(current);
    const QList<Row> rows = co_await toTask(db->run(repairRows, cursor));

    // Copies sharing one file: the file is examined once per pass.
    QHash<QString, bool> goodByPath;
    for (const Row &row : rows) {
        co_await _guard(current);
        const QString path = row.path.value_or(QString());
        // A downloaded file is checked by content and marked for another download if bad; any
        // other path is only tested for existence further down.
        if (isDownloadedCoverOf(path, row.hash)) {
            bool good = false;
            if (auto it = goodByPath.constFind(path); it != goodByPath.cend()) {
                good = *it;
            } else {
                QString file;
                // A path that cannot be resolved leaves `file` empty, which counts as a bad file
                // below.
                try {
                    file = m_covers.resolveManagedPath(path);
                } catch (...) {
                }
                good = !file.isEmpty() && co_await downloadedFileIsGood(file, row.hash);
                goodByPath.insert(path, good);
            }
            // Each copy that shares a bad file is marked on its own, even when the result came
            // from the map.
            if (!good) {
                co_await _guard(current);
                co_await toTask(db->transaction(markDamaged, row.uuid, path, row.hash, m_now()));
            }
            continue;
        }

        // This is the user's own picture. The stored hash belongs to the JPEG prepared from it, so
        // comparing it with the file would report damage where there is none.
        bool present = false;
        if (auto it = goodByPath.constFind(path); it != goodByPath.cend()) {
            present = *it;
        } else {
            try {
                present = QFileInfo::exists(m_covers.resolvePath(path));
            } catch (...) {
                present = false;
            }
            goodByPath.insert(path, present);
        }
        // Only recorded as an issue: the path stays on the copy, so restoring the file is enough
        // to make it usable again.
        if (!present) {
            co_await _guard(current);
            co_await toTask(db->transaction(markMissing, row.uuid, path, row.hash, m_now()));
        }
    }

    co_await _guard(current);
    // A full page continues after its last id: one ending at 912 makes the next pass start above
    // 912. A shorter or empty page means the end was reached, and 0 starts over. If the last page
    // is exactly full, the following pass finds nothing and resets the cursor.
    const qint64 next = rows.size() == repairPageSize ? rows.last().id : 0;
    // Saved only after the whole page, so a pass that was stopped examines the same copies again.
    co_await toTask(db->transaction([](Connection &c, const QString &key, qint64 next) {
        BookSyncStore::setCursor(c, key, next);
    }, key, next));
}

// --- retry --------------------------------------------------------------------

QCoro::Task<void> CoverSyncService::retryCopy(AuthSession session, QString uuid, PassCheck current) const
{
    std::shared_ptr<AppDatabase> db = m_database;
    co_await _guard(current);
    const std::optional<RetryState> state = co_await toTask(db->run(retryState, uuid));
    if (!state)
        co_return;
    // A failed upload did not update the recorded source, so its path still differs and it is sent
    // again. An unchanged path with a damaged or unverified download goes the other way.
    if (state->pathChanged || state->reason == kLocalMissing || state->reason == kLocalUnreadable)
        co_await uploadPending(std::move(session), std::move(current), uuid);
    else
        co_await downloadMissing(std::move(session), std::move(current), uuid);
}

} // namespace veltrane
