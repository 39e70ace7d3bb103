/*
 * Runs the cover sweep on real files in a temporary library folder with a real SQLite database,
 * under a clock that stands still. A test writes files of chosen ages, adds rows that may name
 * them, then compares the count and byte total of a sweep with what is left on disk. A table of
 * cases covers ages, the places a reference can stand in and file names that are left alone.
 * Separate tests cover totals, links, a file that vanishes midway, failures and the folder lock.
 */
#include "data/covers/cover_cleanup_service.h"

#include "data/db/app_database.h"
#include "support/async.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::failureOf;
using veltrane::test::runTask;
using veltrane::test::TempDir;

namespace {

// The number becomes 64 lower-case hex digits padded with zeros, so assetRef(10) ends in "0a".
// Only a number with a hex digit above 9 has a letter in its name, which the letter-case test
// needs.
QString assetRef(int i, const QString &ext = QStringLiteral("jpg"))
{
    return QStringLiteral("assets/%1.%2").arg(i, 64, 16, QChar(u'0')).arg(ext);
}

QString draftRef(int i)
{
    return QStringLiteral("drafts/%1-d9cb-469f-a165-70867728950e.png").arg(i, 8, 16, QChar(u'0'));
}

// Members are built in declaration order and destroyed in reverse, so the folder is there before
// the database opens in it and goes last. The service asks the lambda for the time, which keeps
// file ages exact against `now`.
class CoverCleanupTest : public ::testing::Test {
protected:
    CoverCleanupTest()
        : now(QDateTime::currentDateTime()), db(dir.file(QStringLiteral("library.sqlite"))), store(dir.path()),
          service(db, store, [this] { return now; })
    {
    }

    QString path(const QString &reference) const { return dir.file(reference); }

    // A file of `size` bytes whose modification time lies `ageDays` before now.
    void makeFile(const QString &reference, double ageDays, qint64 size = 100)
    {
        const QString file = path(reference);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
        // Set after the resize, since changing the length would put the modification time back to
        // the present. An age of 29 days gives an offset of -2505600 seconds.
        ASSERT_TRUE(f.setFileTime(now.addSecs(qint64(-ageDays * 86400)), QFileDevice::FileModificationTime));
    }

    void sql(const QString &statement)
    {
        runTask(toTask(db.run([](Connection &c, const QString &s) { c.exec(s.toStdString()); }, statement)));
    }

    CoverCleanupResult sweep(bool dryRun) { return runTask(service.sweep(dryRun)); }

    bool exists(const QString &reference) const { return QFileInfo::exists(path(reference)); }

    TempDir dir;
    QDateTime now;
    AppDatabase db;
    CoverAssetStore store;
    CoverCleanupService service;
};

TEST_F(CoverCleanupTest, AnEmptyRunFindsNothing)
{
    EXPECT_EQ(sweep(true), (CoverCleanupResult{0, 0}));
    // Together with the cases of 31 and 8 days below, these ages place the limit between 29 and 31
    // days for assets and between 6 and 8 for drafts.
    makeFile(assetRef(1), 29);
    makeFile(draftRef(1), 6);
    EXPECT_EQ(sweep(false), (CoverCleanupResult{0, 0}));
    EXPECT_TRUE(exists(assetRef(1)));
    EXPECT_TRUE(exists(draftRef(1)));
}

// One old or young file and what may keep it.
struct KeepCase {
    const char *name;
    QString reference;
    double ageDays;
    // A statement that names the file through %1 (empty: nothing names it).
    QString namingSql;
    bool leased;
    bool swept;
};

void PrintTo(const KeepCase &c, std::ostream *out)
{
    *out << c.name;
}

class CoverCleanupCases : public CoverCleanupTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(CoverCleanupCases, SweepsOnlyOldUnreferencedManagedFiles)
{
    const KeepCase &c = GetParam();
    makeFile(c.reference, c.ageDays, 321);
    if (!c.namingSql.isEmpty()) {
        // %1 the reference, %2 its absolute path, %3 it with upper-case hex.
        const QString upper = QStringLiteral("assets/") + c.reference.mid(7).toUpper();
        // The copy is needed because replace() edits in place and the case is const. QString::arg
        // would not do here: it fills the lowest-numbered marker present, so a statement holding
        // only %2 would get the reference and not the path.
        sql(QString(c.namingSql)
                .replace(QLatin1String("%1"), c.reference)
                .replace(QLatin1String("%2"), path(c.reference))
                .replace(QLatin1String("%3"), upper));
    }
    if (c.leased)
        store.retainForSession(c.reference);

    const CoverCleanupResult expected = c.swept ? CoverCleanupResult{1, 321} : CoverCleanupResult{0, 0};
    EXPECT_EQ(sweep(true), expected);
    EXPECT_TRUE(exists(c.reference)) << "a dry run deletes nothing";
    EXPECT_EQ(sweep(false), expected);
    EXPECT_EQ(exists(c.reference), !c.swept);
}

const QString kBook = QStringLiteral("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (hex(randomblob(16)), 't', 0, '%1')");
// The marker takes the last three values as one piece of SQL: patch, base_record and command. That
// piece can hold a %1 of its own, which arg() leaves in the result, and the test body later swaps
// it for the reference.
const QString kOutbox = QStringLiteral(
    "INSERT INTO sync_outbox (mutation_id, uuid, base_revision, patch, base_record, command) VALUES ('m', 'u', 0, %1)");

// The first four rows straddle the age limits; in the next group a database row names an old file.
// OtherCaseFromBook uses assetRef(10) because its final a becomes A, while assetRef(1) has no
// letter to change. Leased is 400 days old, so only the lease keeps it. The last four files are
// old and unnamed, yet stay because their name or folder does not fit.
INSTANTIATE_TEST_SUITE_P(
    Files, CoverCleanupCases,
    ::testing::Values(
        KeepCase{"OldAsset", assetRef(1), 31, {}, false, true},
        KeepCase{"YoungAsset", assetRef(1), 29, {}, false, false},
        KeepCase{"OldDraft", draftRef(1), 8, {}, false, true},
        KeepCase{"YoungDraft", draftRef(1), 6, {}, false, false},
        KeepCase{"FromBook", assetRef(1), 31, kBook, false, false},
        KeepCase{"FromDeletedBook", assetRef(1), 31,
                 QStringLiteral("INSERT INTO books (uuid, title, list, local_cover_path, deleted) "
                                "VALUES (hex(randomblob(16)), 't', 0, '%1', 1)"), false,
                 false},
        KeepCase{"AbsoluteFromBook", assetRef(1), 31, QString(kBook).replace("%1", "%2"), false, false},
        KeepCase{"OtherCaseFromBook", assetRef(10), 31, QString(kBook).replace("%1", "%3"), false, false},
        KeepCase{"FromOutboxPatch", draftRef(1), 8, kOutbox.arg("'{\"cover\":\"%1\"}', '{}', NULL"), false, false},
        KeepCase{"FromOutboxBaseRecord", assetRef(1), 31,
                 kOutbox.arg("'{}', '{\"book\":{\"covers\":[1, [\"%1\"]]}}', NULL"), false, false},
        KeepCase{"FromOutboxCommand", assetRef(1), 31, kOutbox.arg("'{}', '{}', '\"%1\"'"), false, false},
        KeepCase{"FromShadow", assetRef(1), 31,
                 QStringLiteral("INSERT INTO server_book_shadows (uuid, revision, record) "
                                "VALUES ('u', 1, '{\"localCoverPath\":\"%1\"}')"),
                 false, false},
        KeepCase{"FromConflict", assetRef(1), 31,
                 QStringLiteral("INSERT INTO sync_conflicts (mutation_id, uuid, payload) VALUES ('m', 'u', '[\"%1\"]')"),
                 false, false},
        KeepCase{"FromExtension", assetRef(1), 31,
                 QStringLiteral("INSERT INTO book_extensions (uuid, record) VALUES ('u', '{\"x\":{\"y\":\"%1\"}}')"),
                 false, false},
        // Object keys are not references.
        KeepCase{"OnlyAKey", assetRef(1), 31,
                 QStringLiteral("INSERT INTO book_extensions (uuid, record) VALUES ('u', '{\"%1\":true}')"), false,
                 true},
        KeepCase{"Leased", assetRef(1), 400, {}, true, false},
        KeepCase{"UpperCaseHex", QStringLiteral("assets/%1.jpg").arg(QString(64, u'A')), 31, {}, false, false},
        KeepCase{"OtherExtension", assetRef(1, QStringLiteral("gif")), 31, {}, false, false},
        KeepCase{"DraftNameInAssets", QStringLiteral("assets/") + draftRef(1).mid(7), 31, {}, false, false},
        KeepCase{"InSubfolder", QStringLiteral("assets/old/%1.jpg").arg(1, 64, 16, QChar(u'0')), 31, {}, false,
                 false}),
    [](const ::testing::TestParamInfo<KeepCase> &info) { return std::string(info.param.name); });

TEST_F(CoverCleanupTest, TheRealSweepDeletesWhatTheDryRunCounted)
{
    makeFile(assetRef(1), 31, 1000);
    makeFile(assetRef(2), 31, 2000);
    makeFile(assetRef(3), 31, 4000);
    makeFile(assetRef(4), 2, 8000);
    makeFile(draftRef(1), 8, 16000);
    makeFile(draftRef(2), 1, 32000);
    sql(kBook.arg(assetRef(2)));

    // Asset 2 is named by a book, and asset 4 and draft 2 are young; that leaves 1000 + 4000 +
    // 16000 = 21000 bytes in three files.
    EXPECT_EQ(sweep(true), (CoverCleanupResult{3, 21000}));
    EXPECT_EQ(QDir(path("assets")).entryList(QDir::Files).size(), 4);
    EXPECT_EQ(sweep(false), (CoverCleanupResult{3, 21000}));
    EXPECT_EQ(QDir(path("assets")).entryList(QDir::Files),
              (QStringList{QFileInfo(assetRef(2)).fileName(), QFileInfo(assetRef(4)).fileName()}));
    EXPECT_EQ(QDir(path("drafts")).entryList(QDir::Files), QStringList{QFileInfo(draftRef(2)).fileName()});
    EXPECT_EQ(sweep(false), (CoverCleanupResult{0, 0}));
}

TEST_F(CoverCleanupTest, NeverSweepsThroughALinkOutOfTheLibrary)
{
    TempDir elsewhere;
    const QString outsideDraft = elsewhere.file(draftRef(1).mid(7));
    {
        QFile f(outsideDraft);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.setFileTime(now.addDays(-100), QFileDevice::FileModificationTime));
    }
    // No draft has been made yet, so the name is free and the whole drafts folder can be a link.
    ASSERT_TRUE(QFile::link(elsewhere.path(), path("drafts")));
    // A link entry inside a real folder is not a plain file either.
    makeFile(assetRef(2), 1);
    ASSERT_TRUE(QFile::link(outsideDraft, path(assetRef(1))));

    EXPECT_EQ(sweep(false), (CoverCleanupResult{0, 0}));
    EXPECT_TRUE(QFileInfo::exists(outsideDraft));
    EXPECT_TRUE(QFileInfo(path(assetRef(1))).isSymLink());
}

TEST_F(CoverCleanupTest, AFileRemovedDuringTheSweepIsNoFailure)
{
    makeFile(assetRef(1), 31, 10);
    makeFile(assetRef(2), 31, 20);
    bool removed = false;
    // A second call finds nothing to remove and returns false; `|| removed` keeps the earlier
    // success.
    const auto removeOne = [&] { removed = QFile::remove(path(assetRef(1))) || removed; };
    const CoverCleanupResult result =
        CoverCleanupService::sweepFiles(store, {}, {}, now, false, removeOne);
    EXPECT_TRUE(removed);
    // The vanished file counts for neither number: one file of 20 bytes, not two of 30.
    EXPECT_EQ(result, (CoverCleanupResult{1, 20}));
    EXPECT_FALSE(exists(assetRef(2)));
}

TEST_F(CoverCleanupTest, FailuresBeforeAnyFileIsTouched)
{
    makeFile(assetRef(1), 31);
    const auto failure = [this] { sweep(false); };

    sql(QStringLiteral("INSERT INTO sync_conflicts (mutation_id, uuid, payload) VALUES ('m', 'u', '{\"a\":')"));
    EXPECT_NE(failureOf<FormatError>(failure), QStringLiteral("no failure"));
    EXPECT_FALSE(failureOf<FormatError>(failure).startsWith(QLatin1String("wrong kind")));
    EXPECT_TRUE(exists(assetRef(1)));

    sql(QStringLiteral("DELETE FROM sync_conflicts"));
    // The path steps out of assets and then out of the library folder itself, so it names a file
    // beside the library.
    sql(kBook.arg(QStringLiteral("assets/../../elsewhere.jpg")));
    EXPECT_EQ(failureOf<FormatError>(failure), QStringLiteral("Unsafe cover reference."));
    EXPECT_TRUE(exists(assetRef(1)));

    TempDir other;
    // The store's root and the folder of the database file differ. The bad reference is still in
    // the books table, so the folder check has to come first for a StateError to appear.
    CoverCleanupService wrongFolder(db, CoverAssetStore(other.path()));
    EXPECT_EQ(failureOf<StateError>([&] { runTask(wrongFolder.sweep()); }),
              QStringLiteral("Cover cleanup must use the active library directory."));
}

TEST_F(CoverCleanupTest, TheFolderLockIsFreeAfterEverySweep)
{
    makeFile(assetRef(1), 31);
    sql(kBook.arg(QStringLiteral("assets/../../elsewhere.jpg")));
    EXPECT_THROW(sweep(false), FormatError);
    // With the bad reference gone the same file can be swept, which a lock still held from the
    // failed run would prevent.
    sql(QStringLiteral("DELETE FROM books"));
    EXPECT_EQ(sweep(false).files, 1);
    // A draft discard takes the same lock: it must not wait behind the sweeps.
    EXPECT_NO_THROW(runTask(store.discardDraft(draftRef(1)), std::chrono::seconds(5)));
}

} // namespace
