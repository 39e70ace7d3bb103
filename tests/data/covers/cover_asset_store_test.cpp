/*
 * Exercises the cover store on real files in a temporary folder. A picture is staged as a draft
 * under a fresh name, committed to an asset named by the digest of its bytes, and the draft is
 * discarded by a separate call. References are relative texts that are checked before they become
 * paths, and leases on those paths are shared by stores opened on the same folder. File work also
 * queues on a lock per folder, and the later tests watch its order through a log that the
 * coroutines write.
 */
#include "data/covers/cover_asset_store.h"

#include "support/async.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/errors.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace veltrane;
using namespace std::chrono_literals;
using veltrane::test::runTask;
using veltrane::test::TempDir;
using veltrane::test::failureOf;

namespace {

// Samples in the exact form that managed names take: 64 lower-case hex digits for an asset, a
// lower-case hyphenated UUID for a draft. Most tests use them for references with no file behind
// them.
const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QString kUuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Missing parent folders are made first. A failed ASSERT leaves just this helper, not the calling
// test, which goes on and fails at its own checks.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing file and an empty one both read as empty, so the callers compare with contents
    // that are not empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file of the given size without writing its bytes.
QString sizedFile(const TempDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.file(name);
    QFile file(path);
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function has
    // to return the path.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_TRUE(file.resize(size));
    return path;
}

QStringList entries(const QString &folder)
{
    // Hidden and system files are listed too, so that a leftover temporary file with a leading dot
    // is counted. A folder that does not exist gives an empty list.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// Records its start and end around a timer; fails at the end when asked.
QCoro::Task<int> recordedWork(QStringList *log, QString name, int ms, bool fail)
{
    // A QCoro task runs at once up to its first suspension, so this entry is written during the
    // call itself. Tests use that to tell whether the lock was free. The name is taken by value
    // because the coroutine outlives the caller's argument, while the log must outlive the task.
    log->append(name + QStringLiteral(" start"));
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
    log->append(name + QStringLiteral(" end"));
    if (fail)
        throw StateError(QStringLiteral("%1 failed").arg(name));
    co_return ms;
}

// Records its start, then ends only when the test finishes `release`.
QCoro::Task<int> heldWork(QStringList *log, QString name, QFuture<void> release, int result)
{
    log->append(name + QStringLiteral(" start"));
    co_await release;
    log->append(name + QStringLiteral(" end"));
    co_return result;
}

QCoro::Task<int> lockedWork(CoverAssetStore store, QStringList *log, QString name, int ms, bool fail = false)
{
    // This is a plain function and not a coroutine, so its copy of the store is gone while the
    // task may still be waiting for the lock. The inner lambda may go away early as well, since
    // recordedWork copies what it is given into its own frame.
    return store.withFileLock([log, name, ms, fail] { return recordedWork(log, name, ms, fail); });
}

// Each test gets a new temporary folder and a store on a subfolder of it. The members depend on
// one another and are initialised in declaration order, so dir must come before folder and folder
// before store.
class CoverAssetStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    QString folder = dir.file(QStringLiteral("libraries/lib"));
    CoverAssetStore store{folder};
};

} // namespace

TEST_F(CoverAssetStoreTest, ResolvePathKeepsRelativeReferencesInsideTheCoverFolders)
{
    // References are judged after backslashes count as slashes and dots are resolved.
    // "assets/../drafts/a.jpg" stays within the cover folders and is accepted.
    // "drafts/../../lib/assets/x.jpg" would end up inside as well, but climbs above the store's
    // folder on the way and is refused. The folder names must match whole and in case, so
    // "assetsx" and "Assets" do not count.
    const struct {
        const char *reference;
        const char *inside; // null: refused
    } cases[] = {
        {"assets/x.jpg", "assets/x.jpg"},
        {"drafts/a.jpg", "drafts/a.jpg"},
        {"assets/../drafts/a.jpg", "drafts/a.jpg"},
        {"./assets/x", "assets/x"},
        {"assets//x.jpg", "assets/x.jpg"},
        {"assets\\x.jpg", "assets/x.jpg"},
        {"drafts\\..\\assets\\x.jpg", "assets/x.jpg"},
        {"../x", nullptr},
        {"..", nullptr},
        {"assets/../../x", nullptr},
        {"assets/../x.jpg", nullptr},
        {"drafts/../../lib/assets/x.jpg", nullptr},
        {"assets\\..\\..\\x", nullptr},
        {"..\\x.jpg", nullptr},
        {"other/x", nullptr},
        {"covers/x.jpg", nullptr},
        {"assetsx/y.jpg", nullptr},
        {"Assets/x.jpg", nullptr},
        {"library.sqlite", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"\\etc\\passwd", nullptr},
    };
    for (const auto &c : cases) {
        const QString reference = QString::fromUtf8(c.reference);
        SCOPED_TRACE(c.reference);
        if (c.inside) {
            const QString expected = store.folder() + u'/' + QString::fromUtf8(c.inside);
            EXPECT_EQ(store.resolvePath(reference), expected);
            EXPECT_EQ(store.resolveManagedPath(reference), expected);
        } else {
            EXPECT_EQ(failureOf<FormatError>([&] { store.resolvePath(reference); }),
                      QStringLiteral("Unsafe cover reference."));
            EXPECT_EQ(failureOf<FormatError>([&] { store.resolveManagedPath(reference); }),
                      QStringLiteral("Unsafe cover reference."));
            // A lease is refused on the same terms, so no path outside the cover folders can enter
            // the leases through a relative reference.
            EXPECT_EQ(failureOf<FormatError>([&] { store.retainForSession(reference); }),
                      QStringLiteral("Unsafe cover reference."));
        }
    }
    EXPECT_TRUE(QFileInfo(store.folder()).isAbsolute());
}

TEST_F(CoverAssetStoreTest, AbsoluteReferencesAreForDisplayOnly)
{
    const QString outside = dir.file(QStringLiteral("elsewhere/secret.jpg"));
    EXPECT_EQ(store.resolvePath(outside), outside);
    // With forward slashes this is an absolute path and comes back unchanged, while the backslash
    // spelling in the table above is refused.
    EXPECT_EQ(store.resolvePath(QStringLiteral("/etc/passwd")), QStringLiteral("/etc/passwd"));
    // Even an absolute path that names a well-formed asset in this very store is refused as a
    // managed one: the form of the reference decides, not the place it points to.
    const QString inside = store.folder() + QStringLiteral("/assets/") + kDigest + QStringLiteral(".jpg");
    for (const QString &reference : {outside, inside, QStringLiteral("/etc/passwd")}) {
        EXPECT_EQ(failureOf<FormatError>([&] { store.resolveManagedPath(reference); }),
                  QStringLiteral("Unsafe cover reference."))
            << reference.toStdString();
    }
}

TEST(CoverAssetStoreStatic, IsManagedReferenceMatchesTheExactForm)
{
    const QString asset = QStringLiteral("assets/") + kDigest;
    const QString draft = QStringLiteral("drafts/") + kUuid;
    // The kind passed in must agree with the folder in the reference. The near misses each break
    // one rule: 63 or 65 digits in place of 64, a "g" among hex digits, or a UUID of the right
    // length with a hyphen missing or misplaced. The trailing newline has its own row because a
    // "$" in a regular expression can match just before one.
    const struct {
        QString reference;
        const char *kind;
        bool managed;
    } cases[] = {
        {asset + ".jpg", "assets", true},
        {asset + ".jpeg", "assets", true},
        {asset + ".png", "assets", true},
        {asset + ".webp", "assets", true},
        {asset + ".heic", "assets", true},
        {asset + ".heif", "assets", true},
        {draft + ".jpg", "drafts", true},
        {draft + ".heif", "drafts", true},
        {draft + ".jpg", "assets", false},
        {asset + ".jpg", "drafts", false},
        {draft + ".JPG", "drafts", false},
        {asset + ".Png", "assets", false},
        {"drafts/" + kUuid.toUpper() + ".jpg", "drafts", false},
        {"assets/" + kDigest.toUpper() + ".jpg", "assets", false},
        {"assets/" + kDigest.left(63) + ".jpg", "assets", false},
        {"assets/" + kDigest + "0.jpg", "assets", false},
        {"assets/" + kDigest.left(63) + "g.jpg", "assets", false},
        {"drafts/" + QString(kUuid).replace(u'-', u'0') + ".jpg", "drafts", false},
        {"drafts/" + kUuid.left(35) + "-.jpg", "drafts", false},
        {"assets\\" + kDigest + ".jpg", "assets", false},
        {"drafts\\" + kUuid + ".jpg", "drafts", false},
        {"./" + asset + ".jpg", "assets", false},
        {"/" + asset + ".jpg", "assets", false},
        {"x" + asset + ".jpg", "assets", false},
        {asset + ".jpg ", "assets", false},
        {asset + ".jpg\n", "assets", false},
        {asset + ".jpg.png", "assets", false},
        {asset + ".gif", "assets", false},
        {asset + ".", "assets", false},
        {asset, "assets", false},
        {"Assets/" + kDigest + ".jpg", "assets", false},
        {"assets/sub/" + kDigest + ".jpg", "assets", false},
        {"", "assets", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CoverAssetStore::isManagedReference(c.reference, QString::fromUtf8(c.kind)), c.managed)
            << c.reference.toStdString() << " as " << c.kind;
    }
}

TEST_F(CoverAssetStoreTest, DifferentSpellingsOfOneFolderShareKeyAndLeases)
{
    QDir().mkpath(folder);
    // These spellings are brought to one key as text: "assets/.." works although no assets folder
    // has been made, and the upper-case path matches because the key is folded to lower case, even
    // on a file system that tells the two apart.
    const QString spellings[] = {folder + u'/', folder + QStringLiteral("/./"),
                                 folder + QStringLiteral("/assets/.."), folder.toUpper(),
                                 folder + QStringLiteral("//")};
    const QString reference = QStringLiteral("assets/") + kDigest + QStringLiteral(".png");
    // The lease is taken before the other stores exist and without a file on disk. It belongs to
    // the path under the shared key, not to the object that asked for it.
    store.retainForSession(reference);
    for (const QString &spelling : spellings) {
        const CoverAssetStore other(spelling);
        EXPECT_EQ(other.scopeKey(), store.scopeKey()) << spelling.toStdString();
        EXPECT_TRUE(other.leasedPaths().contains(CoverAssetStore::normalizedPath(store.resolvePath(reference))));
    }
    EXPECT_EQ(store.scopeKey(), store.scopeKey().toLower());
    EXPECT_FALSE(store.scopeKey().endsWith(u'/'));
    EXPECT_TRUE(CoverAssetStore(dir.file(QStringLiteral("other"))).leasedPaths().isEmpty());
}

TEST_F(CoverAssetStoreTest, StagesUpToExactlyTwentyMebibytes)
{
    // The limit is 20 * 1024 * 1024 = 20971520 bytes and includes that size; one byte more is
    // refused.
    const QString exact = sizedFile(dir, QStringLiteral("exact.jpg"), 20'971'520);
    const QString reference = runTask(store.stageFile(exact));
    EXPECT_TRUE(CoverAssetStore::isManagedReference(reference, QStringLiteral("drafts")));
    EXPECT_EQ(QFileInfo(store.resolvePath(reference)).size(), 20'971'520);

    const QString over = sizedFile(dir, QStringLiteral("over.jpg"), 20'971'521);
    // Taken after the first draft has its lease, so the comparison below shows that the refused
    // file added none.
    const auto before = store.leasedPaths();
    EXPECT_EQ(failureOf<FormatError>([&] { runTask(store.stageFile(over)); }),
              QStringLiteral("Cover image exceeds 20 MB."));
    EXPECT_EQ(entries(folder + QStringLiteral("/drafts")), QStringList{QFileInfo(store.resolvePath(reference)).fileName()});
    EXPECT_EQ(store.leasedPaths(), before);
}

TEST_F(CoverAssetStoreTest, StagesOnlySupportedTypesUnderTheLowerCaseExtension)
{
    const QByteArray bytes("picture bytes");
    writeFile(dir.file(QStringLiteral("Photo.JPEG")), bytes);
    const QString reference = runTask(store.stageFile(dir.file(QStringLiteral("Photo.JPEG"))));
    EXPECT_TRUE(reference.startsWith(QStringLiteral("drafts/")));
    // The extension is put into lower case but not otherwise unified: ".JPEG" becomes ".jpeg", not
    // ".jpg".
    EXPECT_TRUE(reference.endsWith(QStringLiteral(".jpeg")));
    EXPECT_TRUE(CoverAssetStore::isManagedReference(reference, QStringLiteral("drafts")));
    EXPECT_EQ(readFile(store.resolvePath(reference)), bytes);
    EXPECT_TRUE(store.leasedPaths().contains(CoverAssetStore::normalizedPath(store.resolvePath(reference))));
    // Written under a temporary name and renamed: nothing else is left.
    EXPECT_EQ(entries(folder + QStringLiteral("/drafts")).size(), 1);

    // The bytes are of no known format, so the name decides, and by its last suffix:
    // "photo.jpg.txt" counts as txt. A bare ".jpg" has no name before the dot and is refused too.
    for (const QString &name : {QStringLiteral("photo.gif"), QStringLiteral("photo"),
                               QStringLiteral("photo.jpg.txt"), QStringLiteral(".jpg")}) {
        writeFile(dir.file(name), bytes);
        EXPECT_EQ(failureOf<FormatError>([&] { runTask(store.stageFile(dir.file(name))); }),
                  QStringLiteral("Unsupported cover image type."))
            << name.toStdString();
    }
    EXPECT_EQ(entries(folder + QStringLiteral("/drafts")).size(), 1);
}

// A picture is stored under the extension of what it is, whatever it was
// called (pictures saved from the web often carry another format's name);
// a name that already fits its content keeps its spelling, a picture of an
// unsupported format is refused whatever its name, and bytes of no format
// known are judged by their name as before.
TEST_F(CoverAssetStoreTest, StagesAPictureUnderTheExtensionOfItsContent)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *stored; // nullptr: refused as an unsupported type
    };
    // The lengths are given because some of these literals contain zero bytes. Without a length
    // QByteArray stops at the first one, which would leave the HEIC, HEIF and AVIF samples empty.
    const QByteArray png("\x89PNG\r\n\x1A\n rest", 13);
    const QByteArray jpeg("\xFF\xD8\xFF\xE0 rest", 8);
    const QByteArray webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
    // The literal is split after \x18 because a hex escape takes in as many hex digits as follow,
    // and the "f" of "ftyp" is one.
    const QByteArray heic("\0\0\0\x18" "ftypheic\0\0\0\0", 16);
    const QByteArray heif("\0\0\0\x18" "ftypmif1\0\0\0\0", 16);
    const QByteArray avif("\0\0\0\x18" "ftypavif\0\0\0\0", 16);
    // The same HEIF bytes keep ".heic" when the name says so but turn ".jpg" into ".heif", since
    // the first name already fits the content. "tiny.png" holds two bytes, too few to recognise,
    // so its name stands.
    const std::vector<Case> cases = {
        {"photo.jpg", png, ".png"},
        {"photo.webp", jpeg, ".jpg"},
        {"Photo.JPEG", jpeg, ".jpeg"},
        {"photo.gif", png, ".png"},
        {"photo", webp, ".webp"},
        {"photo.png", heic, ".heic"},
        {"photo.heic", heif, ".heic"},
        {"photo.jpg", heif, ".heif"},
        {"photo.png", avif, nullptr},
        {"photo.jpg", QByteArray("GIF89a rest"), nullptr},
        {"plain.jpg", QByteArray("not a picture"), ".jpg"},
        {"tiny.png", QByteArray("\x89P"), ".png"},
    };
    int i = 0;
    for (const Case &c : cases) {
        // Each case gets its own folder, in0, in1 and so on, because names such as photo.jpg occur
        // several times in the table.
        const QString path = dir.file(QStringLiteral("in%1/").arg(i++) + QLatin1String(c.name));
        QDir().mkpath(QFileInfo(path).absolutePath());
        writeFile(path, c.bytes);
        if (!c.stored) {
            EXPECT_EQ(failureOf<FormatError>([&] { runTask(store.stageFile(path)); }),
                      QStringLiteral("Unsupported cover image type."))
                << c.name;
            continue;
        }
        const QString reference = runTask(store.stageFile(path));
        EXPECT_TRUE(reference.endsWith(QLatin1String(c.stored))) << c.name << " gave " << reference.toStdString();
        EXPECT_TRUE(CoverAssetStore::isManagedReference(reference, QStringLiteral("drafts")));
        EXPECT_EQ(readFile(store.resolvePath(reference)), c.bytes) << c.name;
        // The committed asset keeps the extension.
        EXPECT_EQ(runTask(store.commitDraft(reference)),
                  QStringLiteral("assets/") + sha256Hex(c.bytes) + QLatin1String(c.stored))
            << c.name;
    }
}

TEST_F(CoverAssetStoreTest, StagingAMissingFileFailsAsAFileError)
{
    const auto missing = dir.file(QStringLiteral("gone.png"));
    // Only the first ten characters, "Could not ", are compared, which leaves the rest of the
    // message free to vary.
    EXPECT_EQ(failureOf<FileSystemError>([&] { runTask(store.stageFile(missing)); }).left(10),
              QStringLiteral("Could not "));
}

TEST_F(CoverAssetStoreTest, CommittingEqualBytesStoresOneContentNamedAsset)
{
    const QByteArray bytes("same cover");
    writeFile(dir.file(QStringLiteral("a.png")), bytes);
    // The spelling matters here: the asset's name includes the extension, so the two commits meet
    // in one file only because ".PNG" was put into lower case at staging.
    writeFile(dir.file(QStringLiteral("b.PNG")), bytes);
    const QString draftA = runTask(store.stageFile(dir.file(QStringLiteral("a.png"))));
    const QString draftB = runTask(store.stageFile(dir.file(QStringLiteral("b.PNG"))));
    // Drafts are not named by content. Equal bytes staged twice give two drafts, so discarding one
    // cannot take away the other.
    ASSERT_NE(draftA, draftB);

    const QString assetA = runTask(store.commitDraft(draftA));
    const QString assetB = runTask(store.commitDraft(draftB));
    EXPECT_EQ(assetA, QStringLiteral("assets/") + sha256Hex(bytes) + QStringLiteral(".png"));
    EXPECT_EQ(assetB, assetA);
    EXPECT_TRUE(CoverAssetStore::isManagedReference(assetA, QStringLiteral("assets")));
    EXPECT_EQ(entries(folder + QStringLiteral("/assets")), QStringList{QFileInfo(store.resolvePath(assetA)).fileName()});
    EXPECT_EQ(readFile(store.resolvePath(assetA)), bytes);
    EXPECT_TRUE(store.leasedPaths().contains(CoverAssetStore::normalizedPath(store.resolvePath(assetA))));
    // The drafts stay until the caller discards them.
    EXPECT_TRUE(QFile::exists(store.resolvePath(draftA)));
    EXPECT_TRUE(QFile::exists(store.resolvePath(draftB)));
}

TEST_F(CoverAssetStoreTest, CommitReplacesADamagedFileUnderTheDigestName)
{
    const QByteArray bytes("the real cover bytes");
    writeFile(dir.file(QStringLiteral("c.webp")), bytes);
    const QString draft = runTask(store.stageFile(dir.file(QStringLiteral("c.webp"))));
    const QString assetPath = store.resolvePath(QStringLiteral("assets/") + sha256Hex(bytes) + QStringLiteral(".webp"));
    // The file holds 11 of the 20 bytes under the right digest name. A commit that trusted the
    // name and skipped the copy would leave it cut short.
    writeFile(assetPath, QByteArray("the real co")); // cut short

    const QString asset = runTask(store.commitDraft(draft));
    EXPECT_EQ(store.resolvePath(asset), assetPath);
    EXPECT_EQ(readFile(assetPath), bytes);
    EXPECT_EQ(entries(folder + QStringLiteral("/assets")).size(), 1);
}

TEST_F(CoverAssetStoreTest, CommitRefusesAnythingButADraftAndReportsAMissingOne)
{
    // The third reference would resolve to a place inside drafts, yet it is refused: commitDraft
    // wants the exact managed form, not a path that merely ends up there.
    for (const QString &reference : {QStringLiteral("assets/") + kDigest + QStringLiteral(".jpg"),
                                    QStringLiteral("drafts/") + kUuid.toUpper() + QStringLiteral(".jpg"),
                                    QStringLiteral("drafts/../drafts/") + kUuid + QStringLiteral(".jpg"),
                                    dir.file(QStringLiteral("x.jpg"))}) {
        EXPECT_EQ(failureOf<FormatError>([&] { runTask(store.commitDraft(reference)); }),
                  QStringLiteral("Expected a scoped draft cover."))
            << reference.toStdString();
    }
    // Well formed but with no file behind it, so the failure is a file error and not a format
    // error.
    const QString missing = QStringLiteral("drafts/") + kUuid + QStringLiteral(".jpg");
    EXPECT_EQ(failureOf<FileSystemError>([&] { runTask(store.commitDraft(missing)); }).left(10),
              QStringLiteral("Could not "));
    // None of the failed commits may leave an assets folder behind.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/assets")));
}

TEST_F(CoverAssetStoreTest, DiscardDeletesTheDraftAndDropsItsLease)
{
    writeFile(dir.file(QStringLiteral("d.jpg")), QByteArray("draft"));
    const QString draft = runTask(store.stageFile(dir.file(QStringLiteral("d.jpg"))));
    const QString asset = runTask(store.commitDraft(draft));
    // Leases are listed by normalized path, so both keys are worked out once here and compared
    // before and after the discard.
    const QString draftKey = CoverAssetStore::normalizedPath(store.resolvePath(draft));
    const QString assetKey = CoverAssetStore::normalizedPath(store.resolvePath(asset));
    ASSERT_TRUE(store.leasedPaths().contains(draftKey));

    // Refusing the asset must come before any change: its file and its lease are both still there
    // afterwards.
    EXPECT_EQ(failureOf<FormatError>([&] { runTask(store.discardDraft(asset)); }),
              QStringLiteral("Only draft covers can be discarded."));
    EXPECT_TRUE(QFile::exists(store.resolvePath(asset)));
    EXPECT_TRUE(store.leasedPaths().contains(assetKey));

    // Another instance over the same folder discards for both.
    runTask(CoverAssetStore(folder + u'/').discardDraft(draft));
    EXPECT_FALSE(QFile::exists(store.resolvePath(draft)));
    EXPECT_FALSE(store.leasedPaths().contains(draftKey));
    EXPECT_TRUE(store.leasedPaths().contains(assetKey));
    EXPECT_TRUE(QFile::exists(store.resolvePath(asset)));

    // A draft already gone is no failure; a lease without a file is dropped.
    const QString gone = QStringLiteral("drafts/") + kUuid + QStringLiteral(".png");
    store.retainForSession(gone);
    runTask(store.discardDraft(gone));
    EXPECT_FALSE(store.leasedPaths().contains(CoverAssetStore::normalizedPath(store.resolvePath(gone))));
}

TEST_F(CoverAssetStoreTest, HoldersOfOneFolderRunInCallOrderWhileAnotherFolderGoesOn)
{
    QStringList log;
    // A different spelling of the same folder, so A2 can wait behind A1 only if the lock goes by
    // the normalized key and not by the object or the text.
    const CoverAssetStore sameFolder(folder + QStringLiteral("/."));
    const CoverAssetStore otherFolder(dir.file(QStringLiteral("libraries/other")));
    // The first holder keeps the lock until released, so the other folder's
    // work ends while it still holds it.
    QPromise<void> releaseFirst;
    // The promise is started here and finished further down. A1 stays suspended on its future in
    // between, so the test does not depend on timing.
    releaseFirst.start();
    auto first = store.withFileLock([&log, release = releaseFirst.future()] {
        return heldWork(&log, QStringLiteral("A1"), release, 80);
    });
    auto second = lockedWork(sameFolder, &log, QStringLiteral("A2"), 10);
    auto third = lockedWork(store, &log, QStringLiteral("A3"), 10);
    auto other = lockedWork(otherFolder, &log, QStringLiteral("B"), 10);

    // Waiting for B runs the event loop, which would also give A2 and A3 their chance to start if
    // the lock let them through.
    EXPECT_EQ(runTask(std::move(other)), 10);
    EXPECT_EQ(log, (QStringList{"A1 start", "B start", "B end"}));
    releaseFirst.finish();
    // The third task is awaited first on purpose: the order in which results are collected must
    // not change the order in which the work runs.
    EXPECT_EQ(runTask(std::move(third)), 10);
    EXPECT_EQ(runTask(std::move(first)), 80);
    EXPECT_EQ(runTask(std::move(second)), 10);
    EXPECT_EQ(log, (QStringList{"A1 start", "B start", "B end", "A1 end", "A2 start", "A2 end",
                                "A3 start", "A3 end"}));
}

TEST_F(CoverAssetStoreTest, AFailingHolderReleasesTheLockAndKeepsItsFailure)
{
    QStringList log;
    auto failing = lockedWork(store, &log, QStringLiteral("F"), 20, true);
    // The lambda contains no co_await or co_return, so it is an ordinary function that throws
    // before any task exists. That failure too must end up in the task returned by withFileLock
    // and free the lock.
    auto throwsAtOnce = store.withFileLock([]() -> QCoro::Task<int> { throw ArgumentError(QStringLiteral("bad")); });
    auto next = lockedWork(store, &log, QStringLiteral("N"), 5);

    // The last in the queue is awaited first, so both failures happen before anyone asks for them
    // and have to be kept in their tasks until then.
    EXPECT_EQ(runTask(std::move(next)), 5);
    EXPECT_EQ(log, (QStringList{"F start", "F end", "N start", "N end"}));
    EXPECT_EQ(failureOf<StateError>([&] { runTask(std::move(failing)); }), QStringLiteral("F failed"));
    EXPECT_EQ(failureOf<ArgumentError>([&] { runTask(std::move(throwsAtOnce)); }), QStringLiteral("bad"));

    // Nothing is left holding the lock: a new holder runs at once.
    auto later = lockedWork(store, &log, QStringLiteral("L"), 1);
    // Read before the event loop runs again: the entry is there only if the lock was free during
    // the call itself.
    EXPECT_EQ(log.last(), QStringLiteral("L start"));
    EXPECT_EQ(runTask(std::move(later)), 1);
}

TEST_F(CoverAssetStoreTest, StoreWorkQueuesBehindTheFolderLockOnly)
{
    QStringList log;
    writeFile(dir.file(QStringLiteral("p.jpg")), QByteArray("p"));
    writeFile(dir.file(QStringLiteral("q.jpg")), QByteArray("q"));
    const CoverAssetStore otherFolder(dir.file(QStringLiteral("libraries/other")));

    auto holder = lockedWork(store, &log, QStringLiteral("H"), 60);
    // Started together: both wait behind the holder, then copy one after the other.
    auto stageP = store.stageFile(dir.file(QStringLiteral("p.jpg")));
    // The temporary store is destroyed at the end of this statement while its task is still
    // queued, so the waiting work must not depend on the object.
    auto stageQ = CoverAssetStore(folder).stageFile(dir.file(QStringLiteral("q.jpg")));
    auto stageOther = otherFolder.stageFile(dir.file(QStringLiteral("q.jpg")));
    // Nobody holds the other folder's lock, so this staging is complete by the time the call
    // returns.
    EXPECT_TRUE(stageOther.isReady());
    EXPECT_FALSE(stageP.isReady());
    EXPECT_FALSE(stageQ.isReady());
    // The drafts folder is made under the lock as well, so while the holder runs the two waiting
    // calls have left nothing on disk.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/drafts")));

    const QString drafts = folder + QStringLiteral("/drafts");
    // Queued after both stagings, the marker counts the drafts at the moment it gets the lock. It
    // logs 2 only if both copies were finished by then.
    auto marker = store.withFileLock([&log, drafts]() -> QCoro::Task<> {
        log.append(QStringLiteral("marker after %1 drafts").arg(entries(drafts).size()));
        return QCoro::sleepFor(1ms);
    });
    const QString q = runTask(std::move(stageQ));
    EXPECT_TRUE(stageP.isReady()); // queued first, so copied first
    const QString p = runTask(std::move(stageP));
    runTask(std::move(marker));
    EXPECT_EQ(log, (QStringList{"H start", "H end", "marker after 2 drafts"}));
    EXPECT_EQ(readFile(store.resolvePath(p)), QByteArray("p"));
    EXPECT_EQ(readFile(store.resolvePath(q)), QByteArray("q"));
    EXPECT_EQ(runTask(std::move(holder)), 60);
    EXPECT_TRUE(CoverAssetStore::isManagedReference(runTask(std::move(stageOther)), QStringLiteral("drafts")));
}

TEST(CoverFileLockTicket, AWaiterThatGoesAwayKeepsTheQueueInOrder)
{
    const QString key = QStringLiteral("ticket-test-key");
    // The tickets sit in optionals so that reset() can end one at a chosen moment; its destructor
    // gives up the place in the queue. A ticket takes its place when it is constructed.
    std::optional<detail::FileLockTicket> holder(std::in_place, key);
    EXPECT_TRUE(holder->isMyTurn());
    std::optional<detail::FileLockTicket> leaver(std::in_place, key);
    EXPECT_FALSE(leaver->isMyTurn());
    detail::FileLockTicket last(key);
    // Leaving from the middle must do two things. It must not pass the turn on while the holder
    // still has it, and it must not leave a gap that stops the turn from reaching the last ticket
    // once the holder goes.
    leaver.reset(); // never got its turn
    EXPECT_FALSE(last.isMyTurn());
    holder.reset();
    EXPECT_TRUE(last.isMyTurn());
}
