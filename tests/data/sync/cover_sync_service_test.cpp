/*
 * Exercises picture preparation, cover upload, download and repair against a database and asset
 * folder in a temporary directory, with fake servers answering the requests. The helpers at the
 * top build ordinary pictures and hand-made PNG, HEIC and EXIF bytes; the fixture adds copies to
 * the library, seeds their sync state and runs passes. A typical test sets a copy's cover path and
 * its JSON extensions, runs a pass to its end, then checks the returned message, the extensions,
 * the files and the requests received. During a pass the service asks the `current` callback
 * whether to go on, and some tests use that callback to change the library at an exact moment.
 */
#include "data/sync/cover_sync_service.h"

#include "data/api/api_client.h"
#include "data/covers/cover_asset_store.h"
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/db_test_support.h"
#include "data/api/api_exception.h"
#include "data/outbox/book_sync_store.h"
#include "support/fake_cover_server.h"
#include "support/fake_product_server.h"
#include "support/outbox.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

using namespace veltrane;
using veltrane::test::await;
using veltrane::test::FakeCoverServer;
using veltrane::test::FakeProductServer;
using veltrane::test::runTask;
using veltrane::test::TempDir;

namespace {

// The tests compare these messages word for word, so a change of wording in the service has to be
// made here too.
const QString kPending =
    QStringLiteral("Some covers are still pending. Sync again to continue; restore missing photos from a full backup.");
// Expected when the bytes are refused on their format or their declared size, before any pixels
// are needed.
const QString kFormat = QStringLiteral("Choose a JPEG, PNG or WebP cover image under 40 megapixels.");
// Expected when the header passes the format and size checks but no frame can be decoded behind
// it.
const QString kFrame = QStringLiteral("This cover could not be read. Your original photo is safe.");

// The result is empty if Qt cannot write `format`, since the outcome of `save` is not checked
// here. A quality of 90 applies to the lossy formats and keeps the colours close to the ones
// drawn.
QByteArray pictureBytes(int width, int height, const char *format = "JPEG", QColor colour = QColor(40, 90, 160))
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    // A diagonal stripe, so scaling and orientation show in the pixels.
    for (int y = 0; y < height; ++y)
        image.setPixel(std::min(width - 1, y * width / height), y, qRgb(250, 250, 250));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return out;
}

// The bitwise CRC-32 that PNG prescribes: start from all ones, take the lowest bit first, invert
// at the end. A decoder may reject a chunk whose checksum is wrong, and then a test would fail for
// the checksum and not for the size it is about.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= quint8(ch);
        // `0u - (crc & 1u)` is a mask: all ones when the lowest bit is set, zero when it is not.
        // The polynomial is therefore mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG chunk is length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data; an empty IDAT thus has length 0 and a checksum over its four type
// letters.
QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    char be[4];
    qToBigEndian(quint32(data.size()), be);
    QByteArray out(be, 4);
    const QByteArray typed = type + data;
    out.append(typed);
    // The buffer can be used again because `out` already holds its own copy of the length bytes.
    qToBigEndian(crc32(typed), be);
    out.append(be, 4);
    return out;
}

// A PNG with a header and no pixel data: a size to read, nothing to decode.
QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    QByteArray header;
    char be[4];
    qToBigEndian(width, be);
    header.append(be, 4);
    qToBigEndian(height, be);
    header.append(be, 4);
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    // With the two sizes this makes the 13 bytes an IHDR chunk must have.
    header.append("\x08\x02\x00\x00\x00", 5); // 8-bit RGB
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", {})
           + pngChunk("IEND", {});
}

// The start of an ISO-BMFF HEIC file: its brand box and nothing Qt decodes.
QByteArray heicBytes()
{
    // The first four bytes give the box length, 0x18 = 24: 4 for the length, 8 for `ftypheic`, 4
    // for the version and 8 for `mif1heic`. The literal is split after `\x18` because the `f` that
    // follows is a hex digit and would be read as part of the escape.
    QByteArray out("\x00\x00\x00\x18" "ftypheic" "\x00\x00\x00\x00" "mif1heic", 24);
    out.append(QByteArray(200, '\x01'));
    return out;
}

// Bytes that do not decode leave a null image, so the result is 0 x 0 and a comparison with an
// expected size fails instead of crashing.
QSize sizeOf(const QByteArray &bytes)
{
    QImage image;
    image.loadFromData(bytes);
    return image.size();
}

// Wraps a plain value in a task, because the pass check is a coroutine the service awaits.
QCoro::Task<bool> answer(bool value) { co_return value; }

// Holds one library per test. Members are built in the order they are declared and destroyed in
// reverse, so `dir` has to stay first: the database and the asset store take their paths from it
// and must be gone before the folder is removed.
class CoverSyncServiceTest : public ::testing::Test {
public:
    TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    // Handed to each service made by `service()`. Leases taken during a pass can be read back from
    // this object afterwards, as the download test does.
    CoverAssetStore covers{dir.path()};
    FakeProductServer server;
    FakeCoverServer store;
    std::shared_ptr<ApiClient> api;
    AuthSession session{QStringLiteral("cover-token"), 7, QStringLiteral("reader@example.test"), {}, 1};
    // Asked repeatedly during a pass; a false answer stops it as a change of account. Tests
    // replace it to count the calls or to edit the library between two steps.
    CoverSyncService::PassCheck current = [] { return answer(true); };

    void SetUp() override
    {
        // The cover endpoint is mounted on the product server's HTTP side, so both fakes share one
        // origin and one request log. That is why cover requests are read from `server` while puts
        // and gets are counted by `store`.
        store.mount(server.https());
        api = std::make_shared<ApiClient>(server.origin(), server.newClient(), ApiClient::UnauthorizedHook{});
    }

    // Each call makes a new service, so whatever one pass passes on to the next in a test has to
    // be in the database, the files or the shared asset store.
    CoverSyncService service() const { return CoverSyncService(db, covers, api); }

    // The copy starts without sync state, so a path given here counts as a cover that still has to
    // be uploaded. `std::nullopt` makes a copy without a cover.
    QString addCopy(std::optional<QString> path)
    {
        BooksCompanion row;
        row.title = QStringLiteral("Dune");
        row.list = BookList::library;
        row.dirty = false;
        const QString uuid = uuidV4();
        row.uuid = uuid;
        row.localCoverPath = path;
        await(db->run([row](Connection &c) { BooksTable::insertBook(c, row); }));
        return uuid;
    }

    // Changes the path alone and leaves the extensions as they were, as if the user had picked
    // another cover. The path then no longer matches `coverLocalSource`, and the service has to
    // notice that. The copy must exist, because the lookup is dereferenced unchecked.
    void setPath(const QString &uuid, std::optional<QString> path)
    {
        await(db->run([uuid, path](Connection &c) {
            Book book = *BooksTable::getByUuid(c, uuid);
            book.localCoverPath = path;
            BooksTable::updateBook(c, book);
        }));
    }

    std::optional<QString> pathOf(const QString &uuid)
    {
        return await(db->run([uuid](Connection &c) { return BooksTable::getByUuid(c, uuid)->localCoverPath; }));
    }

    void setExtensions(const QString &uuid, Json values)
    {
        // The temporary store lives until the end of the full expression, and `runTask` finishes
        // the task within it. Seeding this way queues no patch, which the download test depends on
        // when it expects an empty outbox.
        runTask(BookSyncStore(*db).updateExtensions(uuid, std::move(values)));
    }

    // A copy that has no extension row yet gives an empty object, so callers need no special case
    // for it.
    Json extensions(const QString &uuid)
    {
        return await(db->run([uuid](Connection &c) {
            const auto text = c.queryText("SELECT record FROM book_extensions WHERE uuid = ?", uuid);
            return text ? Json::parse(toStd(*text)) : Json::object();
        }));
    }

    // Gives null for a missing row, a missing key and a stored null alike. An `is_null` check on
    // it means that no value is recorded, not that the key is present.
    Json key(const QString &uuid, const char *name) { return extensions(uuid).value(name, Json()); }
    // Empty when no issue is recorded, so it can be compared directly with an expected reason.
    std::string reason(const QString &uuid)
    {
        const Json issue = key(uuid, "coverIssue");
        return issue.is_object() ? issue.value("reason", std::string()) : std::string();
    }

    // A committed cover file of these bytes, by its reference.
    QString writeAsset(const QByteArray &bytes, const QString &ext = QStringLiteral("jpg"))
    {
        // The name is the SHA-256 of the content, so equal bytes give the same reference and
        // several copies can share one file. The extension is taken as given and not checked
        // against the bytes.
        const QString reference = QStringLiteral("assets/") + sha256Hex(bytes) + u'.' + ext;
        writeFile(reference, bytes);
        return reference;
    }

    // Creates the parent folders and truncates an existing file, which lets tests damage an asset
    // under its valid name. A failed `ASSERT_TRUE` leaves only this helper; the calling test runs
    // on.
    void writeFile(const QString &reference, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(dir.file(reference)).absolutePath());
        QFile file(dir.file(reference));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QStringList partialFiles()
    {
        QStringList out;
        // Searches subfolders and includes hidden files, so a leftover is found wherever in the
        // library it lies and even if its name starts with a dot.
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file.endsWith(QLatin1String(".download-part")))
                out << file;
        }
        return out;
    }

    // The failure message of an operation, empty when it succeeded.
    QString failureOf(QCoro::Task<void> task)
    {
        // Runs the task to its end. Only `VeltraneError` becomes a message; an exception outside
        // that family passes through and fails the test.
        try {
            runTask(std::move(task));
        } catch (const VeltraneError &e) {
            return e.message();
        }
        return {};
    }

    QString upload(std::optional<QString> only = std::nullopt)
    {
        // The service is a named local so that it outlives the coroutine, which `failureOf`
        // completes before returning. `only` limits the pass to one copy; without it all copies
        // are considered.
        const CoverSyncService sync = service();
        return failureOf(sync.uploadPending(session, current, only));
    }
    QString download(std::optional<QString> only = std::nullopt)
    {
        const CoverSyncService sync = service();
        return failureOf(sync.downloadMissing(session, current, only));
    }

    // A copy whose server cover is `bytes` (seeded as `serverMime`), not yet here.
    QString remoteOnlyCopy(const QByteArray &bytes, const QString &mime = QStringLiteral("image/jpeg"),
                           const QString &serverMime = QStringLiteral("image/jpeg"))
    {
        const QString hash = store.seed(bytes, serverMime);
        const QString uuid = addCopy(std::nullopt);
        // `mime` is what the copy's reference claims and `serverMime` what the server stored, so a
        // caller can make them agree or differ. With neither a path nor a `coverLocalSource`, the
        // cover looks like one that was never fetched.
        setExtensions(uuid, Json{{"remoteCover", {{"sha256", toStd(hash)}, {"mime", toStd(mime)}}}});
        return uuid;
    }
};

// --- preparing and checking pictures ------------------------------------------

struct ScaleCase {
    int width, height;
    // The shorter side is rounded to the nearest pixel: 1000 x 1600 / 1601 = 999.4 gives 999, and
    // 1000 x 1600 / 2400 = 666.7 gives 667. Pictures within the limit keep their size and are not
    // enlarged.
    QSize expected;
};

TEST_F(CoverSyncServiceTest, PreparedCoversAreJpegsWithTheLongerSideAtMost1600)
{
    const ScaleCase cases[] = {
        {1601, 1000, {1600, 999}},
        {1600, 1600, {1600, 1600}},
        {1000, 2400, {667, 1600}},
        {2000, 2000, {1600, 1600}},
        {300, 200, {300, 200}},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const QByteArray prepared = CoverSyncService::prepareCover(pictureBytes(c.width, c.height, "PNG"));
        // The input is a PNG, so the JPEG start bytes show that the picture was encoded anew, even
        // where its size did not change.
        EXPECT_TRUE(prepared.startsWith("\xFF\xD8\xFF"));
        EXPECT_LE(prepared.size(), CoverSyncService::maxCoverBytes);
        EXPECT_EQ(sizeOf(prepared), c.expected);
    }
}

TEST_F(CoverSyncServiceTest, PicturesOutsideTheLimitsOrFormatsAreRefusedBeforeDecoding)
{
    // The message tells which check refused the bytes. The header-only files cannot be decoded, so
    // `kFormat` for them proves that the declared size was judged first, while `kFrame` means that
    // decoding was tried.
    struct Case {
        const char *name;
        QByteArray bytes;
        QString message; // of prepareCover
    };
    const Case cases[] = {
        // 40,000,000 pixels pass the limit; the header-only file then has no frame.
        {"8000x5000 header only", pngHeaderOnly(8000, 5000), kFrame},
        {"8001x5000 header only", pngHeaderOnly(8001, 5000), kFormat},
        // A product of two large sides that overflows 32 bits.
        {"65536x65536 header only", pngHeaderOnly(65536, 65536), kFormat},
        {"zero width", pngHeaderOnly(0, 5000), kFormat},
        {"HEIC", heicBytes(), kFormat},
        {"not a picture", QByteArray("plain text, not a picture"), kFormat},
        {"empty", QByteArray(), kFormat},
        {"JPEG cut inside its header", pictureBytes(400, 300).left(20), kFormat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CoverSyncService::prepareCover(c.bytes);
            ADD_FAILURE() << "prepared";
        } catch (const FormatError &e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // The check for readable pictures must refuse the same inputs, including 8000 x 5000,
        // whose size is allowed but which holds no frame.
        EXPECT_FALSE(CoverSyncService::_readableImage(c.bytes));
    }
    EXPECT_TRUE(CoverSyncService::_readableImage(pictureBytes(64, 48)));
    EXPECT_TRUE(runTask(CoverSyncService::readableOnWorker(pictureBytes(64, 48, "PNG"))));
}

TEST_F(CoverSyncServiceTest, TheWorkerHandsBackTheResultAndTheFailureWithItsType)
{
    EXPECT_EQ(sizeOf(runTask(CoverSyncService::prepareOnWorker(pictureBytes(1601, 1000)))), QSize(1600, 999));
    // The exception has to cross from the worker to the awaiting task as a `FormatError`; if it
    // arrived as a more general type, callers could not tell a bad picture from other failures.
    EXPECT_THROW(runTask(CoverSyncService::prepareOnWorker(heicBytes())), FormatError);
}

TEST_F(CoverSyncServiceTest, TransparentPixelsBecomeWhiteNotBlack)
{
    QImage image(40, 40, QImage::Format_ARGB32);
    // Transparent pixels are stored as zero in all channels, so dropping the alpha channel alone
    // would turn them black. JPEG has no transparency, hence the picture must be laid on white
    // first.
    image.fill(Qt::transparent);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QImage out;
    out.loadFromData(CoverSyncService::prepareCover(png));
    // The limit is 240 and not 255 because JPEG compression may shift the white a little.
    EXPECT_GT(qGray(out.pixel(20, 20)), 240);
}

QByteArray jpegOf(const QImage &image)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return jpeg;
}

// The JPEG with an EXIF orientation tag: an APP1 segment right after the
// start marker, holding a big-endian TIFF header and one IFD with the
// orientation (a SHORT) and no next IFD.
QByteArray withOrientation(const QByteArray &jpeg, quint16 orientation)
{
    // Big-endian mark, the number 42, and the offset 8 of the first IFD, which follows directly.
    // Lengths are given explicitly throughout because the data is full of zero bytes.
    QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
    tiff.append("\x00\x01", 2);
    // One entry: tag 0x0112 (orientation), type 3 (SHORT), count 1. A SHORT sits at the start of
    // the four-byte value field, so the two zero bytes after it are filler.
    tiff.append("\x01\x12\x00\x03\x00\x00\x00\x01", 8);
    tiff.append(char(orientation >> 8)).append(char(orientation & 0xFF)).append("\x00\x00", 2);
    tiff.append("\x00\x00\x00\x00", 4);
    const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // The segment length counts its own two bytes but not the marker. Here the TIFF part is 8 + 2
    // + 8 + 4 + 4 = 26 bytes, the payload 32 and the length 34.
    const quint16 length = quint16(payload.size() + 2);
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(payload);
    // The first two bytes are the start marker, which must stay in front; the remaining segments
    // follow unchanged.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// Stored 300 x 120, its left third red and the rest blue.
QByteArray orientedJpeg(quint16 orientation)
{
    QImage image(300, 120, QImage::Format_RGB32);
    image.fill(QColor(20, 40, 220));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < 100; ++x)
            image.setPixel(x, y, qRgb(230, 20, 20));
    return withOrientation(jpegOf(image), orientation);
}

TEST_F(CoverSyncServiceTest, TheRecordedOrientationIsAppliedToThePixels)
{
    // Two sample points are enough to tell the turns apart. For orientation 6 a stored pixel (x,
    // y) lands at (119 - y, x), so (60, 20) shows stored (20, 59), which is in the red third. For
    // orientation 8 it lands at (y, 299 - x), so the red point is (60, 280).
    struct Case {
        quint16 orientation;
        QSize size;
        QPoint red;  // a point inside the red part once turned
        QPoint blue; // and one inside the blue part
    };
    const Case cases[] = {
        {1, {300, 120}, {20, 60}, {280, 60}},
        {2, {300, 120}, {280, 60}, {20, 60}},  // mirrored
        {3, {300, 120}, {280, 60}, {20, 60}},  // half a turn
        {6, {120, 300}, {60, 20}, {60, 280}},  // a quarter turn clockwise: the left edge on top
        {8, {120, 300}, {60, 280}, {60, 20}},  // a quarter turn the other way
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        QImage out;
        ASSERT_TRUE(out.loadFromData(CoverSyncService::prepareCover(orientedJpeg(c.orientation))));
        EXPECT_EQ(out.size(), c.size);
        // The points lie well away from the colour edge and the thresholds are wide, because JPEG
        // smears colours near edges and shifts them slightly elsewhere.
        EXPECT_GT(qRed(out.pixel(c.red)), 180);
        EXPECT_LT(qBlue(out.pixel(c.red)), 80);
        EXPECT_GT(qBlue(out.pixel(c.blue)), 180);
        EXPECT_LT(qRed(out.pixel(c.blue)), 80);
    }
    // Turned before it is fitted: a 2,400 x 1,000 photo shown upright is 1,000 wide.
    QImage wide(2400, 1000, QImage::Format_RGB32);
    wide.fill(Qt::gray);
    EXPECT_EQ(sizeOf(CoverSyncService::prepareCover(withOrientation(jpegOf(wide), 6))), QSize(667, 1600));
}

// --- upload -------------------------------------------------------------------

TEST_F(CoverSyncServiceTest, AnUploadSendsThePreparedJpegAndPatchesTheReference)
{
    // One pixel wider than the limit and a PNG, so the bytes sent must differ from the file on
    // disk and the two hashes cannot be confused.
    const QByteArray original = pictureBytes(1601, 1000, "PNG");
    const QString reference = writeAsset(original, QStringLiteral("png"));
    const QString uuid = addCopy(reference);

    EXPECT_EQ(upload(), QString());

    ASSERT_EQ(server.requests(FakeCoverServer::path).size(), 1);
    const Json body = FakeProductServer::bodyOf(server.requests(FakeCoverServer::path).first());
    EXPECT_EQ(FakeProductServer::keysOf(server.requests(FakeCoverServer::path).first()),
              (QStringList{"token", "action", "content"}));
    EXPECT_EQ(body["token"], "cover-token");
    EXPECT_EQ(body["action"], "put");
    const QByteArray sent = QByteArray::fromBase64(QByteArray::fromStdString(body["content"].get<std::string>()));
    EXPECT_EQ(sizeOf(sent), QSize(1600, 999));
    // The recorded hash is that of the bytes sent, not the one in the local file name.
    // `remoteCover` and `coverAppliedHash` carry it, while `coverLocalSource` remembers which
    // local file it was made from.
    const std::string hash = toStd(sha256Hex(sent));

    const Json ext = extensions(uuid);
    // Comparing the whole dump also catches an extra key in the reference.
    EXPECT_EQ(ext["remoteCover"].dump(), Json({{"sha256", hash}, {"mime", "image/jpeg"}}).dump());
    EXPECT_EQ(ext["coverLocalSource"], toStd(reference));
    EXPECT_EQ(ext["coverAppliedHash"], hash);
    EXPECT_TRUE(ext["coverIssue"].is_null());
    EXPECT_TRUE(ext["coverUploadAttemptAt"].is_number_integer());
    // The reference travels to the server as an ordinary patch.
    const auto rows = await(db->run([uuid](Connection &c) { return test::readOutbox(c, uuid); }));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().patch["remoteCover"]["sha256"], hash);
    // The local picture stays as it was, and nothing is left to upload.
    QFile file(dir.file(reference));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), original);
    // The path now equals `coverLocalSource`, so a second pass has nothing to send and the put
    // count stays at 1.
    EXPECT_EQ(upload(), QString());
    EXPECT_EQ(store.puts(), 1);
}

TEST_F(CoverSyncServiceTest, ARemovedCoverSendsNothingAndClearsTheReference)
{
    const QString uuid = addCopy(std::nullopt);
    // A recorded source without a path means that a cover was synced earlier and has since been
    // removed here. The service must clear the server reference as well as its own two notes.
    setExtensions(uuid, Json{{"coverLocalSource", "assets/old.jpg"}, {"coverAppliedHash", std::string(64, 'a')},
                             {"remoteCover", {{"sha256", std::string(64, 'a')}, {"mime", "image/jpeg"}}}});
    EXPECT_EQ(upload(), QString());
    EXPECT_EQ(store.puts(), 0);
    const Json ext = extensions(uuid);
    EXPECT_TRUE(ext["remoteCover"].is_null());
    EXPECT_TRUE(ext["coverLocalSource"].is_null());
    EXPECT_TRUE(ext["coverAppliedHash"].is_null());
}

TEST_F(CoverSyncServiceTest, UploadFailuresAreRecordedPerCopyAndTheOthersGoOn)
{
    // `path` is a function because some cases first have to write a file into the test's own
    // library. It takes the fixture as an argument, so the lambdas capture nothing.
    struct Case {
        const char *name;
        std::function<QString(CoverSyncServiceTest &)> path;
        std::string reason;
    };
    const Case cases[] = {
        {"HEIC", [](CoverSyncServiceTest &t) { return t.writeAsset(heicBytes(), QStringLiteral("heic")); },
         "local_unreadable"},
        {"8001x5000", [](CoverSyncServiceTest &t) { return t.writeAsset(pngHeaderOnly(8001, 5000), "png"); },
         "local_unreadable"},
        {"missing file", [](CoverSyncServiceTest &) { return QStringLiteral("assets/") + QString(64, u'b') + ".jpg"; },
         "local_missing"},
        // Not a managed reference: never read, whatever the file is.
        {"absolute path", [](CoverSyncServiceTest &t) {
             // A good picture is really there, so the refusal can only come from the form of the
             // path. The same holds for `holiday.jpg` below, whose name is not a hash.
             t.writeFile(QStringLiteral("outside.jpg"), pictureBytes(50, 50));
             return t.dir.file(QStringLiteral("outside.jpg"));
         }, "transfer_failed"},
        {"escaping path", [](CoverSyncServiceTest &) { return QStringLiteral("assets/../library.sqlite"); },
         "transfer_failed"},
        {"unmanaged name", [](CoverSyncServiceTest &t) {
             t.writeFile(QStringLiteral("assets/holiday.jpg"), pictureBytes(50, 50));
             return QStringLiteral("assets/holiday.jpg");
         }, "transfer_failed"},
    };
    QList<QString> uuids;
    for (const Case &c : cases)
        uuids << addCopy(c.path(*this));
    const QString good = addCopy(writeAsset(pictureBytes(200, 300)));

    EXPECT_EQ(upload(), kPending);

    // Only the good copy reached the server.
    EXPECT_EQ(store.puts(), 1);
    EXPECT_EQ(key(good, "coverIssue"), Json());
    for (int i = 0; i < uuids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(reason(uuids[i]), cases[i].reason);
        // The source stays unset after a failure; were it recorded, the copy would look uploaded
        // and not be tried again.
        EXPECT_TRUE(key(uuids[i], "coverLocalSource").is_null());
        EXPECT_EQ(key(uuids[i], "coverIssue")["direction"], "upload");
    }
}

TEST_F(CoverSyncServiceTest, AnUnverifiedUploadReplyFailsTheCopy)
{
    const QString uuid = addCopy(writeAsset(pictureBytes(200, 300)));
    // The hash in the reply is well formed but does not belong to the bytes sent. The service has
    // to compare the two before it records the reference, otherwise the copy would point at a
    // cover the server may not have.
    store.setReplyEdit([](const Json &, Json &reply) { reply["cover"]["sha256"] = std::string(64, 'c'); });
    EXPECT_EQ(upload(), kPending);
    EXPECT_EQ(reason(uuid), "verification_failed");
    EXPECT_TRUE(key(uuid, "remoteCover").is_null());
}

TEST_F(CoverSyncServiceTest, OnePassUploadsTwentyCoversAndReportsTheRestPending)
{
    const QString reference = writeAsset(pictureBytes(120, 180));
    // All 25 copies share one file, and the counts below are of put requests, so sharing does not
    // reduce them. The first pass sends 20 and the second the other 5.
    for (int i = 0; i < 25; ++i)
        addCopy(reference);
    EXPECT_EQ(upload(), kPending);
    EXPECT_EQ(store.puts(), 20);
    // The next pass takes the five left (the least recently attempted first).
    EXPECT_EQ(upload(), QString());
    EXPECT_EQ(store.puts(), 25);
}

TEST_F(CoverSyncServiceTest, AChangedAccountStopsWithoutRecordingAnIssue)
{
    // A HEIC file makes the copy fail after its attempt was recorded, which leads the service into
    // the failure handler, where the fourth check answers false.
    const QString uuid = addCopy(writeAsset(heicBytes(), QStringLiteral("heic")));
    int calls = 0;
    // True for the start, the copy and its attempt; false from the failure handler on.
    current = [&calls] { return answer(++calls < 4); };
    EXPECT_EQ(upload(), QStringLiteral("The account changed. Cover sync stopped."));
    const Json issue = key(uuid, "coverIssue");
    // The attempt was recorded (as an unfinished transfer); the failure not.
    EXPECT_EQ(issue.value("reason", std::string()), "transfer_failed");
}

// --- download -----------------------------------------------------------------

TEST_F(CoverSyncServiceTest, ADownloadIsWrittenAsItsHashAndSetOnTheCopy)
{
    const QByteArray bytes = pictureBytes(300, 450);
    const QString uuid = remoteOnlyCopy(bytes);
    const QString hash = sha256Hex(bytes);

    EXPECT_EQ(download(), QString());

    const QString target = QStringLiteral("assets/") + hash + ".jpg";
    EXPECT_EQ(pathOf(uuid), target);
    QFile file(dir.file(target));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
    // The path and the source are set together, so a later upload pass does not take the
    // downloaded file for a new cover of the user's.
    EXPECT_EQ(key(uuid, "coverLocalSource"), toStd(target));
    EXPECT_EQ(key(uuid, "coverAppliedHash"), toStd(hash));
    EXPECT_TRUE(key(uuid, "coverIssue").is_null());
    EXPECT_TRUE(partialFiles().isEmpty());
    // The server already has this cover: no patch is queued.
    EXPECT_TRUE(await(db->run([uuid](Connection &c) { return test::readOutbox(c, uuid); })).empty());
    const Json request = FakeProductServer::bodyOf(server.requests(FakeCoverServer::path).first());
    EXPECT_EQ(request.dump(), Json({{"token", "cover-token"}, {"action", "get"}, {"sha256", toStd(hash)}}).dump());
    // The lease is held under the normalized path, so the lookup has to normalize as well.
    EXPECT_TRUE(covers.leasedPaths().contains(CoverAssetStore::normalizedPath(dir.file(target))));
}

TEST_F(CoverSyncServiceTest, DownloadRepliesAreCheckedBeforeAnythingIsWritten)
{
    const QByteArray bytes = pictureBytes(300, 450);
    // `edit` changes the reply of an otherwise correct server. `remoteMime` is used both for the
    // seeded cover and for the copy's reference, so in the last case the two agree and only the
    // type itself is at fault.
    struct Case {
        const char *name;
        FakeCoverServer::ReplyEdit edit;
        QString remoteMime = QStringLiteral("image/jpeg");
    };
    // Overwrites one field of the cover object and leaves the others correct, so each case fails
    // for a single reason. `name` is kept as a pointer, which is fine for the string literals
    // passed here.
    const auto set = [](const char *name, Json value) {
        return [name, value](const Json &, Json &reply) { reply["cover"][name] = value; };
    };
    const std::string content = bytes.toBase64().toStdString();
    const Case cases[] = {
        {"no cover object", [](const Json &, Json &reply) { reply["cover"] = "x"; }},
        {"mime differs", set("mime", "image/png")},
        {"other hash named", set("sha256", std::string(64, 'd'))},
        {"content not text", set("content", 12)},
        {"content over the length", set("content", std::string(699'053, 'A'))},
        {"content with a line break", set("content", content.substr(0, 60) + "\n" + content.substr(60))},
        {"content without padding", set("content", content.substr(0, content.find('=')))},
        {"content with a stray character", set("content", "*" + content)},
        {"bytes of another picture", set("content", pictureBytes(20, 20).toBase64().toStdString())},
        {"media type not a cover type", {}, QStringLiteral("image/gif")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString uuid = remoteOnlyCopy(bytes, c.remoteMime, c.remoteMime);
        store.setReplyEdit(c.edit);
        // The copies of earlier cases still have their failed downloads pending. Naming the copy
        // keeps them out of this pass.
        EXPECT_EQ(download(uuid), kPending);
        EXPECT_EQ(reason(uuid), "verification_failed");
        EXPECT_EQ(pathOf(uuid), std::nullopt);
        // Holds when the folder is absent as well as when it exists but is empty, since creating
        // the folder early does no harm.
        EXPECT_FALSE(QDir(dir.file(QStringLiteral("assets"))).exists()
                     && !QDir(dir.file(QStringLiteral("assets"))).isEmpty());
        EXPECT_EQ(key(uuid, "coverIssue")["direction"], "download");
    }
}

TEST_F(CoverSyncServiceTest, AnUnreadableServerHashNeverReachesARequestOrAPath)
{
    const Json references[] = {
        Json{{"sha256", std::string(64, 'A')}, {"mime", "image/jpeg"}},
        Json{{"sha256", "../../../library.sqlite"}, {"mime", "image/jpeg"}},
        Json{{"sha256", std::string(63, 'a')}, {"mime", "image/jpeg"}},
        Json{{"sha256", std::string(64, 'a') + "\n"}, {"mime", "image/jpeg"}},
        Json{{"sha256", 12}, {"mime", "image/jpeg"}},
        Json{{"mime", "image/jpeg"}},
        Json("cover"),
    };
    for (const Json &reference : references) {
        SCOPED_TRACE(reference.dump());
        const QString uuid = addCopy(std::nullopt);
        setExtensions(uuid, Json{{"remoteCover", reference}, {"coverAppliedHash", "x"}});
        EXPECT_EQ(download(uuid), kPending);
        EXPECT_EQ(reason(uuid), "transfer_failed");
        EXPECT_EQ(pathOf(uuid), std::nullopt);
    }
    // Counted over all the references together: a hash that fails the check must be dropped before
    // a request is built, not merely refused by the server.
    EXPECT_EQ(server.count(FakeCoverServer::path), 0);
    EXPECT_FALSE(QDir(dir.file(QStringLiteral("assets"))).exists());
}

TEST_F(CoverSyncServiceTest, AGoodFileAlreadyThereIsNotRewritten)
{
    const QByteArray bytes = pictureBytes(300, 450);
    const QString reference = writeAsset(bytes);
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.file(reference)).constData(), &before), 0);
    const QString uuid = remoteOnlyCopy(bytes);

    EXPECT_EQ(download(), QString());

    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.file(reference)).constData(), &after), 0);
    // A replacement by rename would give the path a new inode, and writing in place would change
    // the modification time. Checking both rules out either kind of rewrite.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(pathOf(uuid), reference);
    EXPECT_EQ(key(uuid, "coverAppliedHash"), toStd(sha256Hex(bytes)));
}

TEST_F(CoverSyncServiceTest, ADamagedFileIsReplacedInOneRename)
{
    const QByteArray bytes = pictureBytes(300, 450);
    const QString reference = writeAsset(bytes);
    // The name still promises the right hash but the content does not match it, so finding the
    // file there is not enough; the service has to check its bytes.
    writeFile(reference, QByteArray("damaged"));
    const QString uuid = remoteOnlyCopy(bytes);
    EXPECT_EQ(download(), QString());
    QFile file(dir.file(reference));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_EQ(pathOf(uuid), reference);
}

TEST_F(CoverSyncServiceTest, AFailedRenameLeavesNoPartialFile)
{
    const QByteArray bytes = pictureBytes(300, 450);
    const QString reference = QStringLiteral("assets/") + sha256Hex(bytes) + ".jpg";
    // A folder in the target's place, so the rename onto it fails.
    writeFile(reference + "/keep", QByteArray("x"));
    const QString uuid = remoteOnlyCopy(bytes);

    EXPECT_EQ(download(), kPending);

    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_EQ(reason(uuid), "verification_failed");
    EXPECT_EQ(pathOf(uuid), std::nullopt);
}

// The download has already been answered when the path changes, so the service has to look at the
// path again at the moment it stores the result. The downloaded file may stay on disk, but the
// copy must keep the user's choice.
TEST_F(CoverSyncServiceTest, ACoverSetDuringItsPredecessorsDownloadWins)
{
    const QByteArray bytes = pictureBytes(300, 450);
    const QString uuid = remoteOnlyCopy(bytes);
    const QString newer = writeAsset(pictureBytes(80, 80));
    bool edited = false;
    // Once the server has answered, the user puts another cover on the copy.
    current = [this, uuid, newer, &edited] {
        // The count reaches 1 once the request has arrived, so the first check after the reply
        // makes the edit. `edited` ensures that it happens only once.
        if (!edited && server.count(FakeCoverServer::path) == 1) {
            edited = true;
            setPath(uuid, newer);
        }
        return answer(true);
    };

    EXPECT_EQ(download(), QString());

    EXPECT_TRUE(edited);
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("assets/") + sha256Hex(bytes) + ".jpg")));
    EXPECT_EQ(pathOf(uuid), newer);
    // Both notes must stay empty. Had the pass recorded them, the copy would seem to be in step
    // with a cover it does not show.
    EXPECT_TRUE(key(uuid, "coverLocalSource").is_null());
    EXPECT_TRUE(key(uuid, "coverAppliedHash").is_null());
    // The user's cover is now the one to upload.
    current = [] { return answer(true); };
    EXPECT_EQ(upload(), QString());
    EXPECT_EQ(key(uuid, "coverLocalSource"), toStd(newer));
}

// The user puts a cover on a later copy while an earlier one of the same
// pass downloads: the later copy keeps it, whether the server has a cover
// for it (which would replace it) or none any more (which would clear it).
TEST_F(CoverSyncServiceTest, ACoverSetAfterTheSelectionIsNeitherReplacedNorCleared)
{
    for (const bool serverHasCover : {true, false}) {
        SCOPED_TRACE(serverHasCover ? "server cover" : "server cover gone");
        // Resets the count so that it is again 1 exactly when this round's first reply has come.
        server.https().clearRequests();
        const QString first = remoteOnlyCopy(pictureBytes(300, 450));
        QString later;
        if (serverHasCover) {
            later = remoteOnlyCopy(pictureBytes(200, 300));
        } else {
            const QString old = writeAsset(pictureBytes(60, 60));
            later = addCopy(old);
            // The path equals the source, so the pass selects this copy to have its cover cleared.
            // The edit below breaks that match before its turn comes, and the service must check
            // again and not rely on the selection.
            setExtensions(later, Json{{"coverLocalSource", toStd(old)}, {"coverAppliedHash", std::string(64, 'e')},
                                      {"remoteCover", nullptr}});
        }
        const QString mine = writeAsset(pictureBytes(90, 90));
        bool edited = false;
        // The first copy's reply has arrived; the later one waits its turn.
        current = [this, later, mine, &edited] {
            if (!edited && server.count(FakeCoverServer::path) == 1) {
                edited = true;
                setPath(later, mine);
            }
            return answer(true);
        };

        EXPECT_EQ(download(), QString());

        ASSERT_TRUE(edited);
        EXPECT_TRUE(pathOf(first).has_value());
        EXPECT_EQ(pathOf(later), mine);
        // Nothing was asked for it, and no attempt or issue was recorded.
        EXPECT_EQ(server.count(FakeCoverServer::path), 1);
        EXPECT_TRUE(key(later, "coverDownloadAttemptAt").is_null());
        EXPECT_TRUE(key(later, "coverIssue").is_null());
        // The callback refers to this round's `edited`, so it is replaced before that variable
        // goes out of scope.
        current = [] { return answer(true); };
    }
}

TEST_F(CoverSyncServiceTest, ACoverGoneFromTheServerLeavesTheCopyWithoutOne)
{
    const QString reference = writeAsset(pictureBytes(60, 60));
    const QString uuid = addCopy(reference);
    // The path equals the recorded source, which shows that the user has not changed the cover
    // since the last sync. Only then may the missing server cover clear the local one.
    setExtensions(uuid, Json{{"coverLocalSource", toStd(reference)}, {"coverAppliedHash", std::string(64, 'e')},
                             {"remoteCover", nullptr}});
    EXPECT_EQ(download(), QString());
    EXPECT_EQ(pathOf(uuid), std::nullopt);
    EXPECT_TRUE(key(uuid, "coverLocalSource").is_null());
    EXPECT_TRUE(key(uuid, "coverAppliedHash").is_null());
    // The file itself is the clean-up's.
    EXPECT_TRUE(QFileInfo::exists(dir.file(reference)));
}

// --- repair and retry ---------------------------------------------------------

TEST_F(CoverSyncServiceTest, ADamagedDownloadedFileIsFetchedAgainInTheSameRun)
{
    const QByteArray bytes = pictureBytes(300, 450);
    const QString uuid = remoteOnlyCopy(bytes);
    ASSERT_EQ(download(), QString());
    const QString reference = *pathOf(uuid);
    writeFile(reference, QByteArray("damaged"));

    // A single pass has to find the damage and fetch the cover again; the second get counted below
    // is that repair.
    EXPECT_EQ(download(), QString());

    QFile file(dir.file(reference));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
    EXPECT_EQ(store.gets(), 2);
    EXPECT_TRUE(key(uuid, "coverIssue").is_null());
    EXPECT_EQ(key(uuid, "coverAppliedHash"), toStd(sha256Hex(bytes)));
}

TEST_F(CoverSyncServiceTest, AMissingUploadedPhotoIsRecordedAndRetriedAsAnUpload)
{
    const QByteArray bytes = pictureBytes(200, 300);
    const QString reference = writeAsset(bytes);
    const QString uuid = addCopy(reference);
    ASSERT_EQ(upload(), QString());
    QFile::remove(dir.file(reference));

    // The pass succeeds although the photo is gone: the loss is noted on the copy as an upload
    // problem and does not come back as a failure of the download.
    EXPECT_EQ(download(), QString());
    EXPECT_EQ(reason(uuid), "local_missing");
    EXPECT_EQ(key(uuid, "coverIssue")["direction"], "upload");
    EXPECT_EQ(await(db->run([](Connection &c) { return BookSyncStore::cursor(c, "coverIntegrityCursor"); })), 0);

    // Back from a backup: a retry uploads even though the path is unchanged.
    writeFile(reference, bytes);
    const CoverSyncService sync = service();
    // The path still equals `coverLocalSource`, so an ordinary pass could take the copy as done.
    // The retry has to send it regardless, which makes the second put.
    runTask(sync.retryCopy(session, uuid, current));
    EXPECT_EQ(store.puts(), 2);
    EXPECT_TRUE(key(uuid, "coverIssue").is_null());
}

TEST_F(CoverSyncServiceTest, TheRepairCursorMovesByPagesOfAHundredAndReturnsToTheStart)
{
    const QString reference = writeAsset(pictureBytes(40, 40));
    const std::string hash(64, 'f');
    // One more than a page, the smallest number that needs two passes: the first stops at 100, the
    // second checks the last copy and goes back to 0.
    for (int i = 0; i < 101; ++i) {
        const QString uuid = addCopy(reference);
        // The applied and the remote hash agree and the local file is intact, so there is nothing
        // to transfer or repair and only the cursor moves.
        setExtensions(uuid, Json{{"coverLocalSource", toStd(reference)}, {"coverAppliedHash", hash},
                                 {"remoteCover", {{"sha256", hash}, {"mime", "image/jpeg"}}}});
    }
    const auto cursor = [this] {
        return await(db->run([](Connection &c) { return BookSyncStore::cursor(c, "coverIntegrityCursor"); }));
    };
    EXPECT_EQ(download(), QString());
    EXPECT_EQ(cursor(), 100);
    EXPECT_EQ(download(), QString());
    EXPECT_EQ(cursor(), 0);
}

} // namespace
