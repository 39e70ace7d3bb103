/*
 * Tests saving, listing, reading, deleting and opening backups in a folder the user chose, against
 * real files and symbolic links. Archives lie in a "Veltrane" folder inside the chosen one, with
 * one folder per library identifier below it. Most tests call the static ...Now functions directly
 * and compare both the exception type and its text; opening goes through an object with an
 * injected opener. Arguments are checked first, then the destination, then the folders inside it,
 * and the tests arrange their files so that the order shows.
 */
#include "data/backup/backup_destination.h"

#include "support/async.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "util/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// Sets up an existing, empty chosen folder and a source file to save. The folders below it are
// left out, so a test can see the state before the first save.
class BackupDestinationTest : public ::testing::Test {
protected:
    // The initializer of chosen already calls dir.file(), so dir must stay declared before chosen:
    // members are built in order of declaration.
    BackupDestinationTest() : chosen(dir.file(QStringLiteral("chosen")))
    {
        QDir().mkpath(chosen);
        writeFile(dir.file(QStringLiteral("source.bin")), "archive bytes");
    }
    // Repeats the layout that saveNow uses, so tests can plant files, folders and links exactly
    // where the code will look.
    QString libraryFolder(const QString &id = QStringLiteral("local-v1")) const
    {
        return chosen + QStringLiteral("/Veltrane/") + id;
    }
    // Writes directly and not through saveNow, so it can also plant names that saveNow would
    // refuse, such as a ".partial" file.
    void place(const QString &name, const QByteArray &bytes = "x") const
    {
        QDir().mkpath(libraryFolder());
        writeFile(libraryFolder() + QLatin1Char('/') + name, bytes);
    }
    QString source() const { return dir.file(QStringLiteral("source.bin")); }
    // Lists the same library that place() fills; the identifier must match the default of
    // libraryFolder().
    QStringList list() const { return BackupDestination::listNow(chosen, QStringLiteral("local-v1")); }

    TempDir dir;
    QString chosen;
};

TEST_F(BackupDestinationTest, IdentifiersAreCheckedBeforeAnyFileIsTouched)
{
    // The destination does not exist: only the identifier check can answer.
    const QString nowhere = dir.file(QStringLiteral("missing"));
    // Each case spoils one argument only: the identifier in the first four, the archive name in
    // the rest.
    struct Case {
        const char *id;
        QString name;
    };
    const Case cases[] = {
        {"local.v1", QStringLiteral("1.vlt-backup")},
        {"local_v1", QStringLiteral("1.vlt-backup")},
        {"", QStringLiteral("1.vlt-backup")},
        {"../x", QStringLiteral("1.vlt-backup")},
        {"local-v1", QStringLiteral("../1.vlt-backup")},
        {"local-v1", QStringLiteral("1.vlt-backup.partial")},
        {"local-v1", QStringLiteral(".vlt-backup")},
        // Digits of another script are not digits here.
        {"local-v1", QString::fromUtf8("\u0661\u0662.vlt-backup")},
        {"local-v1", QStringLiteral("1.VLT-BACKUP")},
    };
    const QString invalid = QStringLiteral("Invalid scoped archive identifier");
    for (const Case &c : cases) {
        const QString id = QString::fromUtf8(c.id);
        SCOPED_TRACE(id.toStdString() + " " + c.name.toStdString());
        EXPECT_EQ(failureOf<FormatError>([&] { BackupDestination::readNow(nowhere, id, c.name, dir.file("t"), 10); }),
                  invalid);
        // The source exists, so nothing but the identifier or the name can be the reason for the
        // refusal.
        EXPECT_EQ(failureOf<FormatError>([&] { BackupDestination::saveNow(nowhere, id, c.name, source()); }), invalid);
        EXPECT_EQ(failureOf<FormatError>([&] { BackupDestination::removeNow(nowhere, id, c.name); }), invalid);
    }
    // 81 characters is one too many. The 80 below pass the identifier check and get as far as the
    // missing folder, so the exception type changes from FormatError to FileSystemError.
    const QString longId(81, QLatin1Char('a'));
    EXPECT_EQ(failureOf<FormatError>([&] { BackupDestination::listNow(nowhere, longId); }), invalid);
    EXPECT_EQ(failureOf<FormatError>([&] { BackupDestination::listNow(nowhere, QStringLiteral("a.b")); }), invalid);
    EXPECT_EQ(failureOf<FileSystemError>([&] { BackupDestination::listNow(nowhere, QString(80, 'a')); }),
              QStringLiteral("Backup destination unavailable"));
    // None of the refused calls, saves included, created the destination.
    EXPECT_FALSE(QFileInfo::exists(nowhere));
}

// Two messages are told apart: a folder that cannot be reached now, and a form of destination that
// has to be selected again. Listing and saving must give the same answer for each.
TEST_F(BackupDestinationTest, DestinationsThatCannotServe)
{
    const struct {
        QString destination;
        const char *message;
    } cases[] = {
        {QStringLiteral("saf:content://tree/1"), "Backup destination unavailable"},
        {QStringLiteral("bookmark:abc"), "Backup destination unavailable"},
        {QStringLiteral("relative/folder"), "Select the backup folder again to grant persistent access"},
        {QStringLiteral("content://com.example/tree"), "Select the backup folder again to grant persistent access"},
        {dir.file(QStringLiteral("gone")), "Backup destination unavailable"},
        {source(), "Backup destination unavailable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.destination.toStdString());
        EXPECT_EQ(failureOf<FileSystemError>(
                      [&] { BackupDestination::listNow(c.destination, QStringLiteral("local-v1")); }),
                  QString::fromUtf8(c.message));
        EXPECT_EQ(failureOf<FileSystemError>([&] {
                      BackupDestination::saveNow(c.destination, QStringLiteral("local-v1"),
                                                 QStringLiteral("1.vlt-backup"), source());
                  }),
                  QString::fromUtf8(c.message));
    }
    EXPECT_TRUE(BackupDestination::isNative(QStringLiteral("saf:x")));
    EXPECT_FALSE(BackupDestination::isNative(chosen));
}

// Only regular files named with digits and the exact lower-case ending count. The partial, the
// capitals, the text file, the folder and the link are all passed over without an error.
TEST_F(BackupDestinationTest, ListingKeepsOnlyArchiveFilesNewestByNumber)
{
    EXPECT_EQ(list(), QStringList{}); // never created
    place(QStringLiteral("99.vlt-backup"));
    place(QStringLiteral("100.vlt-backup"));
    // As a number 101 is the highest, though as text it would sort below the others. The listing
    // returns the name with its zeros, which later calls need to find the file.
    place(QStringLiteral("0000000000000101.vlt-backup"));
    place(QStringLiteral("7.vlt-backup.partial"));
    place(QStringLiteral("8.VLT-BACKUP"));
    place(QStringLiteral("notes.txt"));
    QDir().mkpath(libraryFolder() + QStringLiteral("/9.vlt-backup"));
    // The link points to an existing regular file, so it is left out for being a link and not for
    // being broken.
    ASSERT_EQ(::symlink(QFile::encodeName(source()).constData(),
                        QFile::encodeName(libraryFolder() + QStringLiteral("/10.vlt-backup")).constData()),
              0);
    EXPECT_EQ(list(), (QStringList{QStringLiteral("0000000000000101.vlt-backup"), QStringLiteral("100.vlt-backup"),
                                   QStringLiteral("99.vlt-backup")}));
}

TEST_F(BackupDestinationTest, ListingGivesTheNewest32AndStopsAfter10000Entries)
{
    QStringList expected;
    for (int i = 1; i <= 40; ++i)
        place(QString::number(1700000000000000LL + i) + QStringLiteral(".vlt-backup"));
    // From 40 down to 9 is 32 names, newest first; the eight oldest are cut off.
    for (int i = 40; i > 8; --i)
        expected << QString::number(1700000000000000LL + i) + QStringLiteral(".vlt-backup");
    EXPECT_EQ(list(), expected);

    // Adds files 41 to maxEntries to the 40 archives, which brings the folder to exactly
    // maxEntries. They are no archives but still count towards the limit.
    for (int i = 41; i <= BackupDestination::maxEntries; ++i)
        writeFile(libraryFolder() + QStringLiteral("/other-") + QString::number(i), {});
    EXPECT_EQ(list().size(), 32);
    // One entry past the limit turns the listing into an error instead of a shortened list.
    writeFile(libraryFolder() + QStringLiteral("/one-too-many"), {});
    EXPECT_EQ(failureOf<FileSystemError>([&] { list(); }), QStringLiteral("Too many backup files"));
}

// The rule depends on the level: a link at "Veltrane" or at the library folder is refused, while
// the chosen folder itself may be a link and is resolved first.
TEST_F(BackupDestinationTest, LinkedFoldersInsideAreRefusedALinkedChosenFolderIsResolved)
{
    const QString elsewhere = dir.file(QStringLiteral("elsewhere"));
    // The link target already has a matching library folder, so following the link would work. The
    // refusal therefore comes from the link check, and the folder staying empty shows that nothing
    // was written through it.
    QDir().mkpath(elsewhere + QStringLiteral("/local-v1"));
    const QString linkText = QStringLiteral("Backup folders must not be symbolic links");

    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(),
                        QFile::encodeName(chosen + QStringLiteral("/Veltrane")).constData()),
              0);
    EXPECT_EQ(failureOf<FileSystemError>([&] { list(); }), linkText);
    EXPECT_EQ(failureOf<FileSystemError>([&] {
                  BackupDestination::saveNow(chosen, QStringLiteral("local-v1"), QStringLiteral("1.vlt-backup"),
                                             source());
              }),
              linkText);
    EXPECT_TRUE(QDir(elsewhere + QStringLiteral("/local-v1")).isEmpty());

    // The library folder as a link.
    QFile::remove(chosen + QStringLiteral("/Veltrane"));
    QDir().mkpath(chosen + QStringLiteral("/Veltrane"));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere + QStringLiteral("/local-v1")).constData(),
                        QFile::encodeName(libraryFolder()).constData()),
              0);
    EXPECT_EQ(failureOf<FileSystemError>([&] { list(); }), linkText);

    // A chosen folder that is itself a link is resolved and used.
    const QString viaLink = dir.file(QStringLiteral("via-link"));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(viaLink).constData()), 0);
    const QString saved = BackupDestination::saveNow(viaLink, QStringLiteral("local-v1"),
                                                     QStringLiteral("5.vlt-backup"), source());
    // The returned path is the resolved one, so it names the real folder and not the link.
    EXPECT_EQ(saved, QFileInfo(elsewhere).canonicalFilePath() + QStringLiteral("/Veltrane/local-v1/5.vlt-backup"));
    EXPECT_EQ(BackupDestination::listNow(viaLink, QStringLiteral("local-v1")),
              QStringList{QStringLiteral("5.vlt-backup")});
}

// Saving under a name that exists fails and keeps the old content. A save also clears the partial
// files of the names passed as its last argument, and only those.
TEST_F(BackupDestinationTest, SaveNeverReplacesAndLeavesNoPartial)
{
    const QString name = QStringLiteral("1700000000000001.vlt-backup");
    const QString saved = BackupDestination::saveNow(chosen, QStringLiteral("local-v1"), name, source());
    EXPECT_EQ(saved, QFileInfo(chosen).canonicalFilePath() + QStringLiteral("/Veltrane/local-v1/") + name);
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("archive bytes"));

    writeFile(dir.file(QStringLiteral("other.bin")), "other bytes");
    EXPECT_EQ(failureOf<PathExistsError>([&] {
                  BackupDestination::saveNow(chosen, QStringLiteral("local-v1"), name,
                                             dir.file(QStringLiteral("other.bin")));
              }),
              QStringLiteral("Archive already exists"));
    file.seek(0);
    EXPECT_EQ(file.readAll(), QByteArray("archive bytes"));

    // The leftover of a killed save of ours goes with the next save, and a
    // failing save leaves none; any other ".partial" (another installation's
    // save under way in a shared folder) stays.
    place(QStringLiteral("1600000000000000.vlt-backup.partial"), "half of ours");
    place(QStringLiteral("1650000000000000.vlt-backup.partial"), "half of another's");
    place(QStringLiteral("999.vlt-backup.partial"), "someone's");
    // The source is missing, so this save fails. The listed leftover must be gone all the same,
    // and the failed save must not add a partial of its own.
    EXPECT_ANY_THROW(BackupDestination::saveNow(chosen, QStringLiteral("local-v1"),
                                                QStringLiteral("1700000000000002.vlt-backup"),
                                                dir.file(QStringLiteral("no-such-source")),
                                                {QStringLiteral("1600000000000000.vlt-backup")}));
    // Includes hidden files, so a temporary file with a leading dot would show up too. The order
    // is by text, which puts 999 last.
    EXPECT_EQ(QDir(libraryFolder()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral("1650000000000000.vlt-backup.partial"), name,
                           QStringLiteral("999.vlt-backup.partial")}));
    // The names of leftovers pass the same check as the archive name, so a path such as ../x
    // cannot reach a file outside the library folder.
    EXPECT_EQ(failureOf<FormatError>([&] {
                  BackupDestination::saveNow(chosen, QStringLiteral("local-v1"), QStringLiteral("3.vlt-backup"),
                                             source(), {QStringLiteral("../x")});
              }),
              QStringLiteral("Invalid scoped archive identifier"));
}

TEST_F(BackupDestinationTest, ReadCopiesOnlyARegularFileWithinItsBound)
{
    const QString unavailable = QStringLiteral("Archive is unavailable or is a symbolic link");
    // Copies one archive to a target and returns the bytes of the copy. The old target is removed
    // first because the same archive is read twice with different bounds.
    const auto read = [&](const QString &name, std::int64_t max) {
        const QString target = dir.file(QStringLiteral("copy-") + name);
        QFile::remove(target);
        BackupDestination::readNow(chosen, QStringLiteral("local-v1"), name, target, max);
        QFile f(target);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    EXPECT_EQ(failureOf<FileSystemError>([&] { read(QStringLiteral("1.vlt-backup"), 100); }), unavailable);
    place(QStringLiteral("1.vlt-backup"), "0123456789");
    EXPECT_EQ(read(QStringLiteral("1.vlt-backup"), 100), QByteArray("0123456789"));
    // A bound below the file's 10 bytes raises no error: the copy just ends after 4.
    EXPECT_EQ(read(QStringLiteral("1.vlt-backup"), 4).size(), 4);
    // A link and, further down, a folder bear valid archive names and exist, yet give the same
    // message as the missing file at the start.
    ASSERT_EQ(::symlink(QFile::encodeName(source()).constData(),
                        QFile::encodeName(libraryFolder() + QStringLiteral("/2.vlt-backup")).constData()),
              0);
    EXPECT_EQ(failureOf<FileSystemError>([&] { read(QStringLiteral("2.vlt-backup"), 100); }), unavailable);
    QDir().mkpath(libraryFolder() + QStringLiteral("/3.vlt-backup"));
    EXPECT_EQ(failureOf<FileSystemError>([&] { read(QStringLiteral("3.vlt-backup"), 100); }), unavailable);
}

// Deleting is not silent: a second removal of the same name throws. Opening hands a URL to the
// injected opener and depends on its answer.
TEST_F(BackupDestinationTest, DeleteAndOpen)
{
    place(QStringLiteral("1.vlt-backup"));
    BackupDestination::removeNow(chosen, QStringLiteral("local-v1"), QStringLiteral("1.vlt-backup"));
    EXPECT_EQ(list(), QStringList{});
    EXPECT_ANY_THROW(BackupDestination::removeNow(chosen, QStringLiteral("local-v1"), QStringLiteral("1.vlt-backup")));

    QList<QUrl> opened;
    // Records the URL and reports success, so the test opens no real file manager. The task must
    // be run before the list is examined.
    BackupDestination willing([&](const QUrl &url) {
        opened << url;
        return true;
    });
    runTask(willing.open(chosen));
    ASSERT_EQ(opened.size(), 1);
    // The opener gets the resolved chosen folder with a trailing slash, not the "Veltrane" folder
    // inside it.
    EXPECT_EQ(opened[0].toLocalFile(), QFileInfo(chosen).canonicalFilePath() + QLatin1Char('/'));
    // An opener that returns false is turned into a FileSystemError, which surfaces when the task
    // is run.
    BackupDestination refusing([](const QUrl &) { return false; });
    EXPECT_EQ(failureOf<FileSystemError>([&] { runTask(refusing.open(chosen)); }),
              QStringLiteral("Could not open backup folder"));
}

} // namespace
