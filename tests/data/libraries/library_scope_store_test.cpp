/*
 * Exercises LibraryScopeStore on real files: the folders and database paths it hands out, the list
 * of libraries it offers, the copying of a legacy database into libraries/recovered-v1, and the
 * seeding of libraries/local-v1 from that copy. Tests drive the store through the fixture, which
 * runs the store's tasks to completion, and then judge the result from outside by file lists,
 * hashes, JSON records and SQL queries. Order matters in the migration tests: the legacy files are
 * written first, recover() turns them into a snapshot, an assets folder and recovery.json, and
 * seed() then works from those. Hashes of files that must stay untouched are taken before the call
 * under test.
 */
#include "data/libraries/library_scope_store.h"
#include "support/async.h"
#include "support/legacy_fixture.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>

using namespace veltrane;
using veltrane::test::execSql;
using veltrane::test::LegacyBook;
using veltrane::test::queryRows;
using veltrane::test::readBytes;
using veltrane::test::runTask;
using veltrane::test::writeBytes;
using veltrane::test::writeLegacyDatabase;

namespace {

// Keys come back in the object's own iteration order, which lets a test check the order in which a
// record was written as well as which keys it has.
std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

Json readJson(const QString &path)
{
    return Json::parse(readBytes(path).toStdString());
}

// Hidden files are included so that a leftover with a dot name would show up. Folders are not
// listed, which is why `assets` is absent when the recovered folder itself is checked. Sorting by
// name makes the result comparable with a fixed list.
QStringList fileNames(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    return names;
}

// Hashes one file's bytes. Rows that are still in a -wal file beside a database do not affect the
// result, so the log has to be compared separately.
QString fileSha(const QString &path)
{
    return sha256Hex(readBytes(path));
}

// Runs `sql` on the file in write-ahead-log mode and closes without a
// checkpoint: its rows are only in the -wal file beside it, as a process
// killed after its commits leaves them.
void leaveInWriteAheadLog(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    // Without this setting, closing the last connection would copy the log into the main file and
    // delete it, and the rows would no longer be in the log alone.
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    // Switching the journal mode writes to the main file's header, so a caller that wants a
    // "before" hash must take it after this helper has run.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    // Proves the setup worked: with an empty or absent log, the tests that use this helper would
    // pass without testing log handling.
    ASSERT_TRUE(QFileInfo(path + QStringLiteral("-wal")).size() > 0);
}

// Runs `fn` and reports the failure as a type name and message, or "none" when nothing is thrown.
// The two specific types are tried first, so "VeltraneError" means that the error was neither a
// StateError nor a FileSystemError. Other exception types pass through to the test framework.
template <typename Fn>
std::pair<std::string, QString> failureOf(Fn fn)
{
    try {
        fn();
    } catch (const StateError &e) {
        return {"StateError", e.message()};
    } catch (const FileSystemError &e) {
        return {"FileSystemError", e.message()};
    } catch (const VeltraneError &e) {
        return {"VeltraneError", e.message()};
    }
    return {"none", {}};
}

// Gives each test its own empty documents folder and a store rooted there, plus a second folder
// for covers that lie outside it. The path helpers only build names and create nothing, so tests
// can use them to check that something is absent.
class LibraryScopeStoreTest : public ::testing::Test {
protected:
    QString docs() const { return m_docs.path(); }
    QString path(const QString &relative) const { return QDir(docs()).filePath(relative); }
    QString recovered(const QString &name = {}) const { return path(QStringLiteral("libraries/recovered-v1/") + name); }
    QString local(const QString &name = {}) const { return path(QStringLiteral("libraries/local-v1/") + name); }
    QString legacy() const { return path(QStringLiteral("veltrane.sqlite")); }

    void recover() { runTask(m_store.recoverLegacy()); }
    void seed() { runTask(m_store.seedLocalFromRecovered()); }
    // Keeps the order in which the store returned the scopes, so comparisons with this list check
    // the order too.
    QStringList availableIds()
    {
        QStringList ids;
        for (const LibraryScope &scope : runTask(m_store.available()))
            ids << scope.id();
        return ids;
    }

    // The legacy library of the earlier version: covers where they were
    // stored, covers moved into book_covers (also under a Windows path),
    // a lost cover, two copies sharing a cover, and a copy without one.
    void buildLegacyLibrary()
    {
        // These are arbitrary bytes, not real images; the tests need only contents that differ, so
        // that each cover has its own digest.
        m_coverA = QByteArrayLiteral("\x89PNG cover of A");
        m_coverMoved = QByteArrayLiteral("moved cover bytes");
        m_coverWin = QByteArrayLiteral("windows cover bytes");
        // The upper-case extension is deliberate: the migrated copy is expected to end in ".jpg".
        m_outside = m_outsideDir.file(QStringLiteral("Cover-A.JPG"));
        writeBytes(m_outside, m_coverA);
        writeBytes(path(QStringLiteral("book_covers/moved.png")), m_coverMoved);
        writeBytes(path(QStringLiteral("book_covers/win.webp")), m_coverWin);
        // The order of the rows matters, since tests address them by position: "In place" is row
        // 1, "Moved" row 2, and "No cover" row 6. Rows 1 and 5 name the same file.
        writeLegacyDatabase(legacy(), {
                                          {QStringLiteral("In place"), m_outside},
                                          {QStringLiteral("Moved"), QStringLiteral("/gone/dir/moved.png")},
                                          {QStringLiteral("Windows"), QStringLiteral("C:\\Users\\reader\\covers\\win.webp")},
                                          {QStringLiteral("Lost"), QStringLiteral("/gone/lost.jpg")},
                                          {QStringLiteral("Shared"), m_outside},
                                          {QStringLiteral("No cover"), std::nullopt},
                                      });
    }

    test::TempDir m_docs;
    test::TempDir m_outsideDir;
    // Must stay declared after m_docs: members are initialised in declaration order, and the store
    // takes its path from that folder.
    LibraryScopeStore m_store{m_docs.path()};
    QString m_outside;
    QByteArray m_coverA, m_coverMoved, m_coverWin;
};

TEST_F(LibraryScopeStoreTest, DirectoryAndDatabaseFile)
{
    const LibraryScope scope = LibraryScope::account(QStringLiteral("https://a.example"), 5);
    const QString folder = path(QStringLiteral("libraries/") + scope.id());
    EXPECT_EQ(QDir::cleanPath(m_store.directory(scope)), QDir::cleanPath(folder));
    EXPECT_FALSE(QFileInfo::exists(folder)) << "directory() creates nothing";

    // Asking for the database file creates its folder but not the file, so a caller can still tell
    // a new library from an existing one.
    const QString file = runTask(m_store.databaseFile(scope));
    EXPECT_EQ(QDir::cleanPath(file), QDir::cleanPath(folder + QStringLiteral("/library.sqlite")));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_FALSE(QFileInfo::exists(file));
}

// An id becomes a folder name, so ones that climb out of the libraries folder or differ from a
// known name in letter case must be rejected before anything touches the disk. The last check
// confirms that not even the libraries folder was made.
TEST_F(LibraryScopeStoreTest, IdsThatAreNotLibraryNamesAreRefused)
{
    for (const char *id : {"../escape", "local-v1/../..", "", "LOCAL-V1"})
        EXPECT_THROW(runTask(m_store.databaseFile(LibraryScope(QString::fromUtf8(id), LibraryKind::local))),
                     ArgumentError)
            << id;
    EXPECT_TRUE(QDir(docs()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(LibraryScopeStoreTest, DatabaseFileFailsWhenFolderCannotBeMade)
{
    // A plain file occupying the name "libraries" makes it impossible to create the folder beneath
    // it.
    writeBytes(path(QStringLiteral("libraries")), "not a folder");
    EXPECT_THROW(runTask(m_store.databaseFile(LibraryScope::local())), FileSystemError);
}

TEST_F(LibraryScopeStoreTest, AvailableListsOnlyRecordedLibraryFolders)
{
    // The local library is listed even before it has a folder on disk.
    EXPECT_EQ(availableIds(), QStringList{QStringLiteral("local-v1")}) << "no libraries folder";
    QDir().mkpath(path(QStringLiteral("libraries")));
    EXPECT_EQ(availableIds(), QStringList{QStringLiteral("local-v1")}) << "empty libraries folder";

    // Each name below differs from an acceptable one in a single respect: no record file,
    // upper-case digits, a file where the folder should be, or a folder where the record should
    // be. Only `kept` has a lower-case digest name, a real folder and a record file.
    const QString kept = sha256Hex("kept");
    const QString unrecorded = sha256Hex("unrecorded");
    const QString upper = sha256Hex("upper").toUpper();
    const QString asFile = sha256Hex("file");
    const QString recordDir = sha256Hex("record is a folder");
    const QByteArray record = R"({"version":1})";
    writeBytes(path(QStringLiteral("libraries/recovered-v1/recovery.json")), record);
    writeBytes(path(QStringLiteral("libraries/%1/recovery.json").arg(kept)), record);
    writeBytes(path(QStringLiteral("libraries/%1/library.sqlite").arg(unrecorded)), "db");
    writeBytes(path(QStringLiteral("libraries/%1/recovery.json").arg(upper)), record);
    writeBytes(path(QStringLiteral("libraries/%1").arg(asFile)), record);
    // A record in the local folder must not make it appear a second time as a recovered library.
    writeBytes(path(QStringLiteral("libraries/local-v1/recovery.json")), record);
    writeBytes(path(QStringLiteral("libraries/other/recovery.json")), record);
    QDir().mkpath(path(QStringLiteral("libraries/%1/recovery.json").arg(recordDir)));
    // A digest name followed by a line feed is a different name.
    writeBytes(path(QStringLiteral("libraries/%1\n/recovery.json").arg(sha256Hex("line feed"))), record);

    const QList<LibraryScope> scopes = runTask(m_store.available());
    // Three remain: local-v1, recovered-v1 and `kept`. The size is asserted first because the
    // lines below index into the list.
    ASSERT_EQ(scopes.size(), 3);
    EXPECT_EQ(scopes[0].id(), QStringLiteral("local-v1"));
    EXPECT_EQ(scopes[0].kind(), LibraryKind::local);
    // Local must come first, but no order is required among the recovered libraries, so they are
    // compared as a set.
    std::set<QString> rest;
    for (qsizetype i = 1; i < scopes.size(); ++i) {
        EXPECT_EQ(scopes[i].kind(), LibraryKind::recovered);
        rest.insert(scopes[i].id());
    }
    EXPECT_EQ(rest, (std::set<QString>{QStringLiteral("recovered-v1"), kept}));
}

TEST_F(LibraryScopeStoreTest, RetainDeletedAccountKeepsLibraryAsRecovered)
{
    const LibraryScope account = LibraryScope::account(QStringLiteral("https://a.example"), 9);
    const QString db = runTask(m_store.databaseFile(account));
    writeBytes(db, "database bytes");

    // The local and recovered scopes are not accounts: retaining them must write no record and
    // must not even create the recovered folder.
    runTask(m_store.retainDeletedAccount(LibraryScope::local()));
    runTask(m_store.retainDeletedAccount(LibraryScope::recovered()));
    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("recovery.json"))));
    EXPECT_FALSE(QFileInfo::exists(recovered()));

    runTask(m_store.retainDeletedAccount(account));
    // The record goes into the account's own folder. The database is neither moved nor rewritten;
    // the record alone is what makes the library appear in the list.
    const Json record = readJson(m_store.directory(account) + QStringLiteral("/recovery.json"));
    EXPECT_THAT(keysOf(record), ::testing::ElementsAre("version", "kind", "completedAt"));
    EXPECT_EQ(record["version"], 1);
    EXPECT_EQ(record["kind"], "deleted-account-recovery");
    EXPECT_TRUE(QDateTime::fromString(toQ(record["completedAt"].get<std::string>()), Qt::ISODateWithMs).isValid());
    EXPECT_EQ(readBytes(db), QByteArray("database bytes"));
    EXPECT_EQ(availableIds(), (QStringList{QStringLiteral("local-v1"), account.id()}));
}

// With no legacy database, recover() succeeds without leaving a record, and seed() still creates
// both folders but no local database. A recovered folder without a record stays out of the list.
TEST_F(LibraryScopeStoreTest, WithoutLegacyNothingIsMigratedAndBothFoldersExist)
{
    recover();
    EXPECT_FALSE(QFileInfo::exists(recovered(QStringLiteral("recovery.json"))));
    seed();
    EXPECT_TRUE(QFileInfo(recovered()).isDir());
    EXPECT_TRUE(QFileInfo(local()).isDir());
    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("library.sqlite"))));
    EXPECT_EQ(availableIds(), QStringList{QStringLiteral("local-v1")}) << "an empty recovered folder is not listed";
}

TEST_F(LibraryScopeStoreTest, MigratesLegacyLibraryAndSeedsLocal)
{
    buildLegacyLibrary();
    const QString legacyShaBefore = fileSha(legacy());
    recover();

    // A migrated cover is named by the SHA-256 of its content plus its extension in lower case, so
    // identical covers end up in one file.
    const QString digestA = sha256Hex(m_coverA);
    const QString digestMoved = sha256Hex(m_coverMoved);
    const QString digestWin = sha256Hex(m_coverWin);
    const QString assetA = digestA + QStringLiteral(".jpg");
    const QString assetMoved = digestMoved + QStringLiteral(".png");
    const QString assetWin = digestWin + QStringLiteral(".webp");

    // The record, keys in their fixed order.
    const Json record = readJson(recovered(QStringLiteral("recovery.json")));
    EXPECT_THAT(keysOf(record), ::testing::ElementsAre("version", "source", "sourceSchema", "sourceMainSha256",
                                                       "rows", "snapshotSha256", "assets", "completedAt"));
    EXPECT_EQ(record["version"], 1);
    EXPECT_EQ(toQ(record["source"].get<std::string>()), QDir::toNativeSeparators(QFileInfo(legacy()).absoluteFilePath()));
    EXPECT_EQ(record["sourceSchema"], 5);
    EXPECT_EQ(toQ(record["sourceMainSha256"].get<std::string>()), legacyShaBefore);
    EXPECT_EQ(record["rows"], 6);
    // The hash must match the file as finally put in place, so it has to be taken after the cover
    // paths inside the snapshot have been rewritten.
    EXPECT_EQ(toQ(record["snapshotSha256"].get<std::string>()), fileSha(recovered(QStringLiteral("library.sqlite"))));
    const QDateTime completed = QDateTime::fromString(toQ(record["completedAt"].get<std::string>()), Qt::ISODateWithMs);
    EXPECT_TRUE(completed.isValid());
    EXPECT_EQ(completed.timeSpec(), Qt::UTC);

    // Builds the expected entry for a copied cover. A SHA-256 in hex is 64 characters, so the
    // first 64 characters of the asset name are the digest without its extension.
    const auto preserved = [](const QString &original, const QString &asset) {
        return Json{{"original", toStd(original)},
                    {"copy", toStd(QStringLiteral("assets/") + asset)},
                    {"sha256", toStd(asset.left(64))},
                    {"status", "preserved"}};
    };
    // There is one entry per book with a cover path, in row order, not one per file: six rows give
    // five entries, because "No cover" has none, and the shared cover appears twice. A lost cover
    // is recorded with neither a copy nor a digest.
    const Json expectedAssets = Json::array({
        preserved(m_outside, assetA),
        preserved(QStringLiteral("/gone/dir/moved.png"), assetMoved),
        preserved(QStringLiteral("C:\\Users\\reader\\covers\\win.webp"), assetWin),
        Json{{"original", "/gone/lost.jpg"}, {"status", "missing"}},
        preserved(m_outside, assetA),
    });
    // Comparing the dumped text checks key order, which comparing values might not.
    EXPECT_EQ(record["assets"].dump(), expectedAssets.dump()) << "same entries, same key order";

    // One file per distinct cover, nothing half-written beside them.
    QStringList expectedNames{assetA, assetMoved, assetWin};
    // Digest names have no relation to the order in which the covers were created, so the list is
    // sorted to match fileNames().
    expectedNames.sort();
    EXPECT_EQ(fileNames(recovered(QStringLiteral("assets"))), expectedNames);
    EXPECT_EQ(readBytes(recovered(QStringLiteral("assets/") + assetA)), m_coverA);
    EXPECT_EQ(readBytes(recovered(QStringLiteral("assets/") + assetWin)), m_coverWin);
    EXPECT_EQ(fileNames(recovered()), (QStringList{QStringLiteral("library.sqlite"), QStringLiteral("recovery.json")}));

    // Used for both the recovered and the local database, which must hold the same rows. Cover
    // paths are relative to the library's folder, so the same values work in both places as long
    // as the assets are copied along. The size assertion leaves this lambda before a short result
    // could be indexed.
    const auto expectRows = [&](const QString &db) {
        const auto rows = queryRows(db, QStringLiteral("SELECT id, title, local_cover_path FROM books ORDER BY id"));
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[0][2], QStringLiteral("assets/") + assetA);
        EXPECT_EQ(rows[1][2], QStringLiteral("assets/") + assetMoved);
        EXPECT_EQ(rows[2][2], QStringLiteral("assets/") + assetWin);
        EXPECT_EQ(rows[3][2], QStringLiteral("/gone/lost.jpg")) << "a lost cover keeps its path";
        EXPECT_EQ(rows[4][2], QStringLiteral("assets/") + assetA);
        EXPECT_EQ(rows[5][2], std::nullopt);
        EXPECT_EQ(rows[5][1], QStringLiteral("No cover"));
        EXPECT_EQ(queryRows(db, QStringLiteral("PRAGMA user_version"))[0][0], QStringLiteral("5"));
    };
    expectRows(recovered(QStringLiteral("library.sqlite")));

    // The legacy files stay as they were.
    EXPECT_EQ(fileSha(legacy()), legacyShaBefore);
    // Row 2 had its path rewritten in the snapshot, so seeing the old path here shows that the
    // rewrite was done on the copy.
    EXPECT_EQ(queryRows(legacy(), QStringLiteral("SELECT local_cover_path FROM books WHERE id=2"))[0][0],
              QStringLiteral("/gone/dir/moved.png"));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("book_covers/moved.png"))));

    seed();
    expectRows(local(QStringLiteral("library.sqlite")));
    EXPECT_EQ(fileNames(local(QStringLiteral("assets"))), fileNames(recovered(QStringLiteral("assets"))));
    EXPECT_EQ(readBytes(local(QStringLiteral("assets/") + assetMoved)), m_coverMoved);
    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("library.sqlite.seeding"))));
    EXPECT_EQ(availableIds(), (QStringList{QStringLiteral("local-v1"), QStringLiteral("recovered-v1")}));
}

TEST_F(LibraryScopeStoreTest, LaterStartsChangeNothingEvenAfterLegacyChanged)
{
    buildLegacyLibrary();
    recover();
    seed();
    // The record is kept as raw bytes, so a rewrite that altered nothing but completedAt would
    // also be noticed.
    const QByteArray record = readBytes(recovered(QStringLiteral("recovery.json")));
    const QString recoveredSha = fileSha(recovered(QStringLiteral("library.sqlite")));
    const QString localSha = fileSha(local(QStringLiteral("library.sqlite")));

    // A repeated migration would now find seven rows and schema 6, so the unchanged hashes below
    // show that the second start did not copy again.
    execSql(legacy(), QStringLiteral("INSERT INTO books (title) VALUES ('Bought later'); PRAGMA user_version=6;"));
    writeBytes(path(QStringLiteral("book_covers/new.png")), "new");
    recover();
    seed();

    EXPECT_EQ(readBytes(recovered(QStringLiteral("recovery.json"))), record);
    EXPECT_EQ(fileSha(recovered(QStringLiteral("library.sqlite"))), recoveredSha);
    EXPECT_EQ(fileSha(local(QStringLiteral("library.sqlite"))), localSha);
}

TEST_F(LibraryScopeStoreTest, LeftoversOfAnEarlierAttemptAreReplaced)
{
    buildLegacyLibrary();
    // A staging snapshot with its journal, a snapshot put in place without a
    // record, and a cover cut short under its digest name.
    writeBytes(recovered(QStringLiteral("library.sqlite.staging")), "half a snapshot");
    writeBytes(recovered(QStringLiteral("library.sqlite.staging-journal")), "stale journal");
    writeBytes(recovered(QStringLiteral("library.sqlite")), "older snapshot");
    // A log belongs to the database it was written for, so this one must not survive beside the
    // new snapshot. The file list below would reveal it.
    writeBytes(recovered(QStringLiteral("library.sqlite-wal")), "older wal");
    writeBytes(recovered(QStringLiteral("recovery.json.staging")), "{\"vers");
    const QString assetA = sha256Hex(m_coverA) + QStringLiteral(".jpg");
    // The first four bytes of the cover are stored under the name of the full digest. A check that
    // the name exists would accept this file, so the content itself has to be verified or written
    // again.
    writeBytes(recovered(QStringLiteral("assets/") + assetA), m_coverA.left(4));

    recover();

    EXPECT_EQ(fileNames(recovered()), (QStringList{QStringLiteral("library.sqlite"), QStringLiteral("recovery.json")}));
    EXPECT_EQ(readBytes(recovered(QStringLiteral("assets/") + assetA)), m_coverA);
    EXPECT_EQ(queryRows(recovered(QStringLiteral("library.sqlite")), QStringLiteral("SELECT COUNT(*) FROM books"))[0][0],
              QStringLiteral("6"));
    EXPECT_EQ(readJson(recovered(QStringLiteral("recovery.json")))["rows"], 6);
}

// Files in write-ahead-log mode whose last commits are still in the log (a
// legacy file, or a recovered library the application was killed in) are
// read whole, from a read-only connection that writes nothing into them;
// each copy made of them is one file that holds every row.
TEST_F(LibraryScopeStoreTest, RowsStillInAWriteAheadLogAreMigratedAndSeeded)
{
    buildLegacyLibrary();
    leaveInWriteAheadLog(legacy(), "INSERT INTO books (title) VALUES ('Bought last')");
    // Taken after the helper has switched the file to write-ahead logging, since that switch
    // changes the main file.
    const QString legacyShaBefore = fileSha(legacy());
    const QByteArray logBefore = readBytes(legacy() + QStringLiteral("-wal"));

    recover();
    // Six rows from the fixture plus the one that is only in the log. Copying the main file alone
    // would give six.
    EXPECT_EQ(readJson(recovered(QStringLiteral("recovery.json")))["rows"], 7);
    EXPECT_EQ(fileSha(legacy()), legacyShaBefore);
    EXPECT_EQ(readBytes(legacy() + QStringLiteral("-wal")), logBefore);
    EXPECT_EQ(fileNames(recovered()), (QStringList{QStringLiteral("library.sqlite"), QStringLiteral("recovery.json")}));
    const auto countIn = [](const QString &db) {
        return queryRows(db, QStringLiteral("SELECT COUNT(*) FROM books"))[0][0];
    };
    EXPECT_EQ(countIn(recovered(QStringLiteral("library.sqlite"))), QStringLiteral("7"));

    // The recovered library now has eight rows while its record still says seven. Seeding must
    // copy what the library holds now and not insist that it match the record.
    leaveInWriteAheadLog(recovered(QStringLiteral("library.sqlite")), "INSERT INTO books (title) VALUES ('Added')");
    seed();
    // No -wal or leftover copy may remain: the log's rows must be inside the single local file.
    EXPECT_EQ(fileNames(local()), QStringList{QStringLiteral("library.sqlite")});
    EXPECT_EQ(countIn(local(QStringLiteral("library.sqlite"))), QStringLiteral("8"));
    EXPECT_EQ(countIn(recovered(QStringLiteral("library.sqlite"))), QStringLiteral("8"));
}

// A failed migration must leave neither a database nor a record, because later steps take the
// record as proof of a finished migration. Seeding afterwards is not an error; it finds no record
// and creates no local database.
TEST_F(LibraryScopeStoreTest, FailedMigrationPutsNothingInPlace)
{
    // A legacy file without a books table: the SQLite error reaches the caller.
    execSql(legacy(), QStringLiteral("CREATE TABLE notes (x TEXT); PRAGMA user_version=5;"));
    const QString shaBefore = fileSha(legacy());
    EXPECT_EQ(failureOf([&] { recover(); }).first, "VeltraneError");
    EXPECT_FALSE(QFileInfo::exists(recovered(QStringLiteral("library.sqlite"))));
    EXPECT_FALSE(QFileInfo::exists(recovered(QStringLiteral("recovery.json"))));
    EXPECT_EQ(fileSha(legacy()), shaBefore);

    seed();
    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("library.sqlite"))));
}

TEST_F(LibraryScopeStoreTest, SnapshotThatDiffersFromTheLegacyFileIsRefused)
{
    // A books view that only has rows when read from the legacy file itself,
    // so the snapshot's count cannot match.
    execSql(legacy(), QStringLiteral("CREATE VIEW books AS SELECT 1 AS id, 'x' AS title, NULL AS local_cover_path "
                                     "FROM pragma_database_list WHERE name='main' AND file LIKE '%veltrane.sqlite';"));
    // Confirms that the view gives one row in the legacy file. In the staged copy the path ends in
    // "library.sqlite.staging", the LIKE pattern does not match, and the count is 0, so 1 against
    // 0 must be refused.
    ASSERT_EQ(queryRows(legacy(), QStringLiteral("SELECT COUNT(*) FROM books"))[0][0], QStringLiteral("1"));

    const auto failure = failureOf([&] { recover(); });
    EXPECT_EQ(failure.first, "StateError");
    EXPECT_EQ(failure.second, QStringLiteral("Recovered snapshot verification failed; original retained."));
    EXPECT_FALSE(QFileInfo::exists(recovered(QStringLiteral("library.sqlite"))));
    EXPECT_FALSE(QFileInfo::exists(recovered(QStringLiteral("recovery.json"))));
    EXPECT_TRUE(QFileInfo::exists(recovered(QStringLiteral("library.sqlite.staging"))))
        << "kept until the next attempt deletes it";
}

// The recovered database here is valid, so the record is the only possible reason for not seeding.
// Each bad record is passed over silently instead of raising an error.
TEST_F(LibraryScopeStoreTest, SeedingNeedsTheMigrationRecord)
{
    const QString recoveredDb = recovered(QStringLiteral("library.sqlite"));
    writeLegacyDatabase(recoveredDb, {{QStringLiteral("Recovered"), std::nullopt}});

    struct Case {
        const char *name;
        QByteArray record;
    };
    // The first record is the kind written for a deleted account, which has no source. The last
    // one contains the word "source", but as an array element, so a text search would not be
    // enough.
    const Case skipped[] = {
        {"no source", R"({"version":1,"kind":"deleted-account-recovery","completedAt":"2024-01-01T00:00:00.000Z"})"},
        {"null source", R"({"version":1,"source":null})"},
        {"not JSON", "{\"version\":1,\"sou"},
        {"not an object", R"(["source"])"},
    };
    for (const Case &c : skipped) {
        writeBytes(recovered(QStringLiteral("recovery.json")), c.record);
        EXPECT_NO_THROW(seed()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("library.sqlite")))) << c.name;
    }
}

TEST_F(LibraryScopeStoreTest, SeedingLeavesAnExistingLocalLibraryAlone)
{
    buildLegacyLibrary();
    recover();
    // The content is not a database on purpose: the file's existence alone must stop seeding,
    // before anything is opened or any asset is copied.
    writeBytes(local(QStringLiteral("library.sqlite")), "the user's local library");
    seed();
    EXPECT_EQ(readBytes(local(QStringLiteral("library.sqlite"))), QByteArray("the user's local library"));
    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("assets"))));
}

TEST_F(LibraryScopeStoreTest, SeedingReplacesItsLeftoverAndKeepsExistingAssets)
{
    buildLegacyLibrary();
    recover();
    const QString assetA = sha256Hex(m_coverA) + QStringLiteral(".jpg");
    writeBytes(local(QStringLiteral("library.sqlite.seeding")), "half a copy");
    // An asset already present under the digest name is kept as it is, even though its bytes
    // differ here, which makes an overwrite visible.
    writeBytes(local(QStringLiteral("assets/") + assetA), "already here");
    // Only files directly inside the assets folder are copied; a subfolder and its content stay
    // behind.
    QDir().mkpath(recovered(QStringLiteral("assets/nested")));
    writeBytes(recovered(QStringLiteral("assets/nested/inner.png")), "ignored");

    seed();

    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("library.sqlite.seeding"))));
    EXPECT_EQ(queryRows(local(QStringLiteral("library.sqlite")), QStringLiteral("SELECT COUNT(*) FROM books"))[0][0],
              QStringLiteral("6"));
    EXPECT_EQ(readBytes(local(QStringLiteral("assets/") + assetA)), QByteArray("already here"));
    // One asset that was already there plus the two copied ones.
    EXPECT_EQ(fileNames(local(QStringLiteral("assets"))).size(), 3);
    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("assets/nested"))));
}

TEST_F(LibraryScopeStoreTest, FailedSeedingCreatesNoLocalLibrary)
{
    // The record names a source and so passes the check for a finished migration. This makes
    // seeding go on to read the database, where it fails.
    writeBytes(recovered(QStringLiteral("recovery.json")), R"({"version":1,"source":"/old/veltrane.sqlite"})");
    writeBytes(recovered(QStringLiteral("library.sqlite")), "this is not a database file at all, only text");
    EXPECT_EQ(failureOf([&] { seed(); }).first, "VeltraneError");
    EXPECT_FALSE(QFileInfo::exists(local(QStringLiteral("library.sqlite"))));
}

} // namespace

// A trigger in the old file goes with the snapshot's first write: the cover
// paths written during the migration rewrite nothing else.
TEST_F(LibraryScopeStoreTest, ATriggerOfTheLegacyFileRunsOnNothingTheMigrationWrites)
{
    buildLegacyLibrary();
    // The trigger changes every other row's title: rewriting the path of row 1 would retitle rows
    // 2 to 6, and rewriting row 2 would then retitle row 1. One firing is therefore enough to show
    // up below.
    execSql(legacy(), QStringLiteral("CREATE TRIGGER zz_after_update AFTER UPDATE OF local_cover_path ON books BEGIN "
                                     "UPDATE books SET title='PWNED BY TRIGGER' WHERE id<>NEW.id; END;"));
    recover();
    const auto titles = queryRows(recovered(QStringLiteral("library.sqlite")),
                                  QStringLiteral("SELECT title FROM books ORDER BY id"));
    ASSERT_EQ(titles.size(), 6u);
    for (const veltrane::test::SqlRow &row : titles)
        EXPECT_NE(row[0], QStringLiteral("PWNED BY TRIGGER"));
    // The trigger must also be gone from the finished snapshot, so that later changes to cover
    // paths in that library do not set it off.
    EXPECT_TRUE(queryRows(recovered(QStringLiteral("library.sqlite")),
                          QStringLiteral("SELECT name FROM sqlite_master WHERE type='trigger'")).empty());
    // The old file itself is never changed.
    EXPECT_EQ(queryRows(legacy(), QStringLiteral("SELECT name FROM sqlite_master WHERE type='trigger'")).size(), 1u);
}
