/*
 * Drives export, inspection and restore against real SQLite libraries in a temporary folder and
 * compares what comes out row by row and byte by byte. The fixture opens one local library; its
 * tests fill it with SQL and cover files, run a service task to its end, then look at the archive
 * through an inspection or open the restored copy as a second database. Other tests go below the
 * service, to the progress channel, the worker that runs single operations under a control folder,
 * and the file helpers. Archives in shapes the tests want to choose themselves are crafted by
 * hand. Failures are compared by type and mostly by exact text, and many tests also list folders
 * afterwards to see what was left.
 */
#include "data/backup/backup_service.h"

#include "crafted_zip.h"
#include "data/backup/backup_channel.h"
#include "data/backup/backup_snapshot.h"
#include "data/backup/backup_worker.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "platform/backup_fs.h"
#include "support/async.h"
#include "support/failure.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>

using namespace veltrane;
using namespace veltrane::test;

namespace {

using Rows = std::vector<std::vector<SqlValue>>;

// A file that cannot be opened reads as empty, just like an empty file. Callers compare with
// non-empty bytes, so a missing cover still fails their check.
QByteArray bytesOfFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads a whole table as typed values, so an integer 4 and a real 4.0 compare as different.
// Ordering by rowid lets two databases be compared position by position. The table name is pasted
// into the statement between quotes, not bound, since SQL cannot bind an identifier; pass known
// table names only.
Rows tableRows(Connection &c, const QString &table)
{
    Rows out;
    Statement s = c.query("SELECT * FROM \"" + table.toStdString() + "\" ORDER BY rowid");
    while (s.step()) {
        std::vector<SqlValue> row;
        for (int i = 0; i < s.columnCount(); ++i)
            row.push_back(s.value(i));
        out.push_back(std::move(row));
    }
    return out;
}

// Gives each test a fresh local library, already open, with its own temporary base and an `out`
// folder for archives. Because archives go to a folder of their own, listing `out` shows at once
// whether an export left anything beside its result.
class BackupServiceTest : public ::testing::Test {
protected:
    // The members are initialised in the order they are declared, not the order written here:
    // `dir` must come first because `store` and `tempBase` take their paths from it, and `folder`
    // in turn needs `store`.
    BackupServiceTest()
        : store(dir.file(QStringLiteral("documents"))), folder(store.directory(LibraryScope::local())),
          tempBase(dir.file(QStringLiteral("tmp")))
    {
        // The folders are made before the database is opened, because SQLite creates a missing
        // file but not a missing folder.
        QDir().mkpath(folder);
        QDir().mkpath(tempBase);
        QDir().mkpath(dir.file(QStringLiteral("out")));
        db = std::make_unique<AppDatabase>(folder + QStringLiteral("/library.sqlite"));
    }

    // Builds a new service for each call. In `runTask(service().exportScope(...))` the temporary
    // lives until the end of the full expression, so it is still there while the task runs.
    BackupService service() const { return BackupService(*db, LibraryScope::local(), store, tempBase); }

    // For statements without bound values, where literals such as 9e999 or hex(zeroblob(...)) must
    // reach SQLite's own parser. Use `execute` when a value comes from the test.
    void sql(const std::string &statement)
    {
        runTask(toTask(db->run([](Connection &c, const std::string &s) { c.exec(s); }, statement)));
    }
    // Binds the arguments in order to the question marks of the statement. The lambda holds the
    // statement and arguments by reference, so this depends on the query having run before
    // `runTask` returns.
    template <typename... Args>
    void execute(const std::string &statement, const Args &...args)
    {
        runTask(toTask(db->run([&](Connection &c) { c.execute(statement, args...); })));
    }
    // Adds a copy with just the columns the tests need; uuid `u1` gets the title `Title u1`.
    // Leaving out the cover stores null, while an empty QString is stored as text that is not
    // null, a difference the cover tests rely on.
    void addBook(const QString &uuid, std::optional<QString> cover = {})
    {
        execute("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (?, ?, 0, ?)", uuid,
                QStringLiteral("Title ") + uuid, cover);
    }
    // Creates the parent folders first and hands the path back, so that a call can stand directly
    // where a cover reference or an archive path is wanted.
    QString writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        writeBytes(path, bytes);
        return path;
    }
    QString target(const QString &name = QStringLiteral("backup.vlt-backup")) const
    {
        return dir.file(QStringLiteral("out/") + name);
    }

    // `dir` is declared first and `db` last. Members are destroyed in reverse order, so the
    // database object goes while its folder still exists.
    TempDir dir;
    LibraryScopeStore store;
    QString folder;
    QString tempBase;
    std::unique_ptr<AppDatabase> db;
};

TEST_F(BackupServiceTest, RoundTripGivesEveryTableBackRowForRow)
{
    runTask(toTask(db->run([](Connection &c) { generateLibrary(c, LibraryProfile{.copies = 300}); })));
    // Clears any references the generated rows carry, so that the covers set below are the only
    // ones in play and both the asset files and the one rewritten reference can be predicted.
    execute("UPDATE books SET local_cover_path = NULL");
    const QByteArray coverA("\xFF\xD8\xFF jpeg bytes a");
    const QString hexA = sha256Of(coverA);
    writeFile(folder + QStringLiteral("/assets/") + hexA + QStringLiteral(".jpg"), coverA);
    const QString legacy = writeFile(dir.file(QStringLiteral("old-computer/Cover.JPG")), "\xFF\xD8\xFF legacy cover");
    // Three copies share one file that already lies in the library under its content hash. Their
    // references should come back unchanged, as the row comparison below demands.
    execute("UPDATE books SET local_cover_path = ? WHERE id IN (SELECT id FROM books ORDER BY id LIMIT 3)",
            QStringLiteral("assets/") + hexA + QStringLiteral(".jpg"));
    // The last copy points at an absolute path outside the library, with an upper-case extension.
    // On restore it should name an asset by content hash with `.jpg`, the one cell that may
    // differ.
    execute("UPDATE books SET local_cover_path = ? WHERE id = (SELECT max(id) FROM books)", legacy);
    execute("INSERT INTO scope_sync_state (key, value) VALUES ('real', ?)", QStringLiteral("x"));
    // A whole-number real is the delicate case: written as a plain 4 it could return as an
    // integer. The storage class is asked for separately after the restore.
    execute("UPDATE books SET rating = 4.0 WHERE id = 1");

    const QString archive = runTask(service().exportScope(target(), nullptr, {}));
    EXPECT_EQ(archive, target());
    // The archive is the only file in the folder, so no partial file or snapshot stands beside it
    // once the export has ended.
    EXPECT_EQ(filesUnder(dir.file(QStringLiteral("out"))), QStringList{QStringLiteral("backup.vlt-backup")});

    std::vector<BackupProgress> reports;
    const LibraryScope restored =
        runTask(service().restoreRecovered(archive, nullptr, [&](const BackupProgress &p) { reports.push_back(p); }));
    const QString restoredFolder = store.directory(restored);
    EXPECT_EQ(restored.kind(), LibraryKind::recovered);
    EXPECT_FALSE(QFileInfo::exists(restoredFolder + QStringLiteral(".staging")));

    AppDatabase copy(restoredFolder + QStringLiteral("/library.sqlite"));
    // Goes through the service's own list of tables, so a table added to that list is compared
    // here without a change to the test. `books` alone gets the looser check below.
    for (const QString &table : backupTables()) {
        const Rows before = runTask(toTask(db->run([](Connection &c, const QString &t) { return tableRows(c, t); }, table)));
        const Rows after = runTask(toTask(copy.run([](Connection &c, const QString &t) { return tableRows(c, t); }, table)));
        if (table != QLatin1String("books")) {
            EXPECT_EQ(before, after) << table.toStdString();
            continue;
        }
        ASSERT_EQ(before.size(), after.size());
        ASSERT_GT(before.size(), 0u);
        // The only change: a legacy absolute reference now names its asset.
        const QString legacyHex = sha256Of("\xFF\xD8\xFF legacy cover");
        for (std::size_t i = 0; i < before.size(); ++i) {
            // Replaces the legacy path wherever it occurs in the row instead of at a fixed column
            // index, so the check still works when columns are added or moved. The path stands in
            // a single row; all the others must match untouched.
            std::vector<SqlValue> expected = before[i];
            for (SqlValue &v : expected)
                if (v == SqlValue(legacy))
                    v = QStringLiteral("assets/") + legacyHex + QStringLiteral(".jpg");
            EXPECT_EQ(expected, after[i]) << "row " << i;
        }
    }
    // Asks SQLite for the storage class of the stored cell, since reading the value as a number
    // would not tell 4 from 4.0.
    const auto rating = runTask(toTask(copy.run([](Connection &c) {
        Statement s = c.query("SELECT rating FROM books WHERE id = 1");
        s.step();
        return s.type(0);
    })));
    EXPECT_EQ(rating, SqlType::real);

    // Covers came along byte for byte, named by content; the record makes
    // it a library.
    EXPECT_EQ(bytesOfFile(restoredFolder + QStringLiteral("/assets/") + hexA + QStringLiteral(".jpg")), coverA);
    EXPECT_EQ(bytesOfFile(restoredFolder + QStringLiteral("/assets/") + sha256Of("\xFF\xD8\xFF legacy cover")
                        + QStringLiteral(".jpg")),
              QByteArray("\xFF\xD8\xFF legacy cover"));
    QFile record(restoredFolder + QStringLiteral("/recovery.json"));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const Json recovery = Json::parse(record.readAll().toStdString());
    std::vector<std::string> keys;
    for (const auto &[k, v] : recovery.items())
        keys.push_back(k);
    // The keys are compared as a sequence. The expected order is not alphabetical, so this also
    // holds the record to the order in which its fields are written.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "sourceManifest", "preRestoreBackup", "completedAt"}));
    EXPECT_EQ(recovery["kind"], "restored-backup");
    EXPECT_EQ(recovery["sourceManifest"]["format"], "vlt-backup");
    const QString preRestore = QString::fromStdString(recovery["preRestoreBackup"].get<std::string>());
    // The safety archive belongs to the library that was open, not to the restored one, so its
    // path lies under the source library's `backups` folder. One restore leaves exactly one file
    // there.
    EXPECT_TRUE(preRestore.startsWith(folder + QStringLiteral("/backups/before-restore-")));
    EXPECT_TRUE(QFileInfo::exists(preRestore));
    EXPECT_EQ(filesUnder(folder + QStringLiteral("/backups")).size(), 1);

    // The restored library is listed second, after the local one, so the index below depends on
    // the order `available` returns and the size must be asserted first.
    const QList<LibraryScope> listed = runTask(store.available());
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[1].id(), restored.id());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, QStringLiteral("Checking file checksum"));
    runTask(toTask(copy.close()));
}

TEST_F(BackupServiceTest, SnapshotReadsPagesOf256Rows)
{
    // 256 rows fill one page exactly, the boundary where a reader cannot tell from the page alone
    // that the table has ended.
    runTask(toTask(db->run([](Connection &c) {
        for (int i = 0; i < 256; ++i)
            c.execute("INSERT INTO scope_sync_state (key, value) VALUES (?, 'v')", QString::number(i));
    })));
    std::vector<BackupProgress> reports;
    runTask(service().exportScope(target(), nullptr, [&](const BackupProgress &p) { reports.push_back(p); }));
    std::vector<std::int64_t> pages;
    for (const BackupProgress &p : reports)
        if (p.phase == QLatin1String("Capturing scope_sync_state"))
            pages.push_back(p.entriesDone);
    // Two reports, both at 256: the count is cumulative for the table, and the second report adds
    // no rows. A reader that lost or repeated rows at the page boundary would give other numbers.
    EXPECT_EQ(pages, (std::vector<std::int64_t>{256, 256}));
    EXPECT_EQ(reports.front().phase, QStringLiteral("Capturing library"));
    const BackupInspection inspection = runTask(service().inspect(target(), nullptr, {}));
    EXPECT_EQ(inspection.table(QStringLiteral("scope_sync_state"))->rowCount(), 256u);
    // A table without rows is still present in the archive with a count of zero. `table` returns a
    // pointer that is used here without a check, so an absent table would crash instead of failing
    // neatly.
    EXPECT_EQ(inspection.table(QStringLiteral("import_jobs"))->rowCount(), 0u);
}

// A job can end before its frame reaches the await (a loaded interface
// thread): the frame then resumes at once with the job's progress still
// queued, and the receiver it owns would drop it on its way out.
TEST(BackupProgressChannel, FinishDeliversWhatTheJobPostedBeforeTheFrameGoes)
{
    // Declared outside the block because the callback writes to it through a reference, and it has
    // to be read after the receiver is gone.
    std::vector<std::int64_t> seen;
    {
        QObject receiver;
        auto channel = std::make_shared<veltrane::detail::InterfaceProgress>();
        channel->receiver = &receiver;
        channel->progress = [&](const BackupProgress &p) { seen.push_back(p.entriesDone); };
        std::thread job([channel] {
            for (std::int64_t done = 1; done <= 3; ++done)
                veltrane::detail::InterfaceProgress::post(channel, BackupProgress{QStringLiteral("Capturing books"), done, 0, 0, 0});
        });
        // Joining first means all three reports have been posted, while this thread has run no
        // event loop that could deliver them. Qt discards events still queued for a destroyed
        // QObject, so `finish` is the last chance for 1, 2 and 3 to arrive before the block ends.
        job.join();
        channel->finish();
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(BackupServiceTest, ExportRefusesAnExistingTarget)
{
    writeFile(target(), "mine");
    // The refusal must also come without a partial file beside the existing one, which is why the
    // folder is listed afterwards.
    EXPECT_EQ(failureOf<StateError>([&] { runTask(service().exportScope(target(), nullptr, {})); }),
              QStringLiteral("A backup already exists at that destination."));
    EXPECT_EQ(filesUnder(dir.file(QStringLiteral("out"))), QStringList{QStringLiteral("backup.vlt-backup")});
}

// A catalogue past what one archive holds is refused with its size, from
// the measure taken before anything is written: no page captured, no cover
// read, nothing left behind. Both through the first measure and, should the
// measure fall short, through the capture's own count.
TEST_F(BackupServiceTest, ALibraryPastWhatOneArchiveHoldsIsRefusedAtOnceWithItsSize)
{
    const QByteArray jpeg("\xFF\xD8\xFF\xE0 a picture", 14);
    const QString cover = QStringLiteral("assets/") + sha256Of(jpeg) + QStringLiteral(".jpg");
    writeFile(folder + QLatin1Char('/') + cover, jpeg);
    // A copy with a real cover is included so that reading covers would be possible; the list of
    // phases can then show that the refusal came before that work.
    addBook(QStringLiteral("with-cover"), cover);
    // Two descriptions of 35,000,000 bytes: 70 MB of catalogue, 67 MiB.
    sql("INSERT INTO books (uuid, title, list, description) VALUES "
        "('big-1', 't', 0, hex(zeroblob(17500000))), ('big-2', 't', 0, hex(zeroblob(17500000)))");
    // The message says MB but counts in units of 1,048,576 bytes: 70,000,000 / 1,048,576 is 66.76,
    // shown as 67.
    const QString expected = QStringLiteral(
        "This library is too large for one backup file: its catalogue is 67 MB, and a backup holds at most 64 MB.");

    std::vector<QString> phases;
    // Keeps a phase only when it differs from the last one, so a phase that reports many times
    // appears once and the list reads as the order of the phases.
    const auto progress = [&](const BackupProgress &p) {
        if (phases.empty() || phases.back() != p.phase)
            phases.push_back(p.phase);
    };
    EXPECT_EQ(failureOf<BackupTooLarge>([&] { runTask(service().exportScope(target(), nullptr, progress)); }),
              expected);
    EXPECT_EQ(phases, std::vector<QString>{QStringLiteral("Capturing library")});
    EXPECT_EQ(filesUnder(dir.file(QStringLiteral("out"))), QStringList{});

    // The capture counts on past the limit: where the measure lets a
    // library through (it counts a cover reference as the null it may
    // become), the refusal still gives the size the capture counted.
    sql("DELETE FROM books WHERE uuid = 'big-2'");
    // One description of 55,000,000 bytes, about 52.5 MiB, leaves the catalogue under the limit by
    // itself. The long references added next have to carry it over.
    sql("UPDATE books SET description = hex(zeroblob(27500000)) WHERE uuid = 'big-1'");
    QString deep = dir.file(QStringLiteral("c"));
    // Five levels, `a` to `e`, of 190 characters and a slash each make 955 characters before the
    // rest of the path is counted. The length comes from depth because file systems commonly cap a
    // single name at 255 bytes.
    for (char level = 'a'; level < 'f'; ++level)
        deep += QLatin1Char('/') + QString(190, QLatin1Char(level));
    const QString longReference = writeFile(deep + QStringLiteral("/cover.jpg"), jpeg);
    // One transaction covers the 10,000 inserts, which spares a commit for each row. The
    // references add over 9.5 million bytes that the measure does not see, since it counts each as
    // null. The longer wait allows for slow builds.
    runTask(toTask(db->transaction([](Connection &c, const QString &reference) {
        for (int i = 0; i < 10000; ++i)
            c.execute("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (?, 't', 0, ?)",
                      QStringLiteral("r%1").arg(i), reference);
    }, longReference)), std::chrono::seconds(120));
    const std::int64_t measured =
        runTask(toTask(db->transaction([](Connection &c) { return estimateRecordsBytes(c); })));
    // A precondition of the second half: were the measure already over the limit, the export would
    // be refused by the first check again and the capture's own count would go untested.
    ASSERT_LE(measured, BackupLimits::entryBytes);
    const QString counted = failureOf<BackupTooLarge>([&] { runTask(service().exportScope(target(), nullptr, {})); });
    // The exact size cannot be written down here, because each reference contains the temporary
    // folder's path and its length varies. The pattern fixes the wording, and the captured number
    // only has to be above 64.
    const QRegularExpression size(QStringLiteral("^This library is too large for one backup file: its catalogue is "
                                                 "(\\d+) MB, and a backup holds at most 64 MB\\.$"));
    const QRegularExpressionMatch match = size.match(counted);
    ASSERT_TRUE(match.hasMatch()) << counted.toStdString();
    EXPECT_GT(match.captured(1).toInt(), 64);
    EXPECT_EQ(filesUnder(dir.file(QStringLiteral("out"))), QStringList{});

    // Back within the limit, the same library backs up.
    sql("UPDATE books SET description = NULL WHERE uuid LIKE 'big-%'");
    sql("DELETE FROM books WHERE uuid LIKE 'r%'");
    EXPECT_NO_THROW(runTask(service().exportScope(target(), nullptr, {})));
}

// The measure taken before a backup never passes what the capture writes,
// and is that size for text of every kind: quotes, backslashes, control
// characters, characters beyond the basic plane, numbers and nulls.
TEST_F(BackupServiceTest, TheCatalogueMeasureMatchesWhatTheCaptureWrites)
{
    runTask(toTask(db->run([](Connection &c) { generateLibrary(c, LibraryProfile{.copies = 120}); })));
    // The measure counts a cover reference as null, so any reference left in place could make it
    // fall short of the written size and the equality below would not hold.
    execute("UPDATE books SET local_cover_path = NULL");
    execute("INSERT INTO books (uuid, title, list, notes, rating, page_count) VALUES (?, ?, 0, ?, 4.5, -12)",
            QStringLiteral("odd"), QString::fromUtf8("quote \" back \\ tab \t nul-less \x01\x1f \u00e9 \U0001F4DA"),
            QStringLiteral("line\nbreak\r\n/slash"));
    // JSON allows both of these characters unescaped, yet some writers escape them, so the measure
    // has to agree with what the capture really does.
    execute("INSERT INTO scope_sync_state (key, value) VALUES ('k', ?)", QString::fromUtf8("\u2028 \x7f"));
    const std::int64_t measured =
        runTask(toTask(db->transaction([](Connection &c) { return estimateRecordsBytes(c); })));
    runTask(service().exportScope(target(), nullptr, {}));
    const BackupInspection inspection = runTask(service().inspect(target(), nullptr, {}));
    const BackupEntry *records = inspection.entry(QStringLiteral("records.json"));
    ASSERT_NE(records, nullptr);
    // Demands equality, not just a measure that stays below. Nothing changes the library between
    // the measure and the export, so both see the same rows.
    EXPECT_EQ(measured, records->size);
}

// One cover that cannot go in never costs the backup: the catalogue goes in
// whole, that cover stays out, and its copy restores without a cover. A
// picture goes in whatever its file is called, its entry named by what it
// is. The restore's own safety export of this same library follows the same
// rule, and the restore says what came back without a cover.
TEST_F(BackupServiceTest, CoversThatCannotGoInAreLeftOutAndTheirCopiesRestoreWithoutOne)
{
    const QByteArray jpeg("\xFF\xD8\xFF\xE0 a picture", 14);
    const QString good = QStringLiteral("assets/") + sha256Of(jpeg) + QStringLiteral(".jpg");
    writeFile(folder + QLatin1Char('/') + good, jpeg);
    const QString noLongerDecodes = QStringLiteral("assets/") + QString(64, u'd') + QStringLiteral(".jpg");
    writeFile(folder + QLatin1Char('/') + noLongerDecodes, "garbage, not a JPEG");
    const QByteArray png("\x89PNG\r\n\x1A\n....", 12);
    // Two things at once: a reference into `drafts` instead of `assets`, and a PNG behind a `.jpg`
    // name. The restored name has to follow the bytes.
    const QString pngNamedJpeg = QStringLiteral("drafts/") + QString(64, u'e') + QStringLiteral(".jpg");
    writeFile(folder + QLatin1Char('/') + pngNamedJpeg, png);
    // The explicit length is needed because the header contains zero bytes; without it the array
    // would end after the fifth byte and lose the part that marks it as WebP.
    const QByteArray webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
    const QString webpNamedText = writeFile(dir.file(QStringLiteral("old/cover.TXT")), webp);
    const QByteArray bare("\xFF\xD8\xFF bytes");
    const QString noExtension = writeFile(dir.file(QStringLiteral("old/coverfile")), bare);
    const QString unknownNotPicture = writeFile(dir.file(QStringLiteral("old/cover.xyz")), "plain words");
    // The eight signature bytes come on top of a full `coverBytes`, so the file is eight bytes
    // over the limit. It begins as a proper PNG, which leaves its size as the reason to refuse it.
    const QString oversized = writeFile(dir.file(QStringLiteral("old/huge.png")),
                                        QByteArray("\x89PNG\r\n\x1A\n") + QByteArray(BackupLimits::coverBytes, 'x'));
    QDir().mkpath(dir.file(QStringLiteral("old/folder.jpg")));
    // Gives the name a cover should have after a restore: the hash of its content, with the
    // extension chosen by the test from the kind of picture, whatever the source file was called.
    const auto asset = [](const QByteArray &bytes, const char *extension) {
        return QStringLiteral("assets/") + sha256Of(bytes) + QLatin1String(extension);
    };
    // `reference` is what the column holds before the export, where none means null. An empty
    // string is a case of its own.
    struct Case {
        const char *what;
        std::optional<QString> reference;
        std::optional<QString> restoredAs; // none: left out
    };
    // Of the 15 copies five keep a cover, from four distinct files, because the first two share
    // one. Eight lose theirs: two missing, two not pictures, one too large, and three unreadable,
    // namely the folder, the device and the path outside the cover folders. The empty and the null
    // reference lose nothing and are not counted as omissions.
    const std::vector<Case> cases = {
        {"a picture", good, good},
        {"the same picture again", good, good},
        {"a PNG named .jpg", pngNamedJpeg, asset(png, ".png")},
        {"a WebP named .TXT", webpNamedText, asset(webp, ".webp")},
        {"a JPEG without extension", noExtension, asset(bare, ".jpg")},
        {"missing", QStringLiteral("assets/") + QString(64, u'f') + QStringLiteral(".jpg"), std::nullopt},
        {"missing legacy path", dir.file(QStringLiteral("old/gone.jpg")), std::nullopt},
        {"no longer decodes", noLongerDecodes, std::nullopt},
        {"no picture under an unknown extension", unknownNotPicture, std::nullopt},
        {"over 20 MiB", oversized, std::nullopt},
        {"a folder", dir.file(QStringLiteral("old/folder.jpg")), std::nullopt},
        {"a device", QStringLiteral("/dev/zero"), std::nullopt},
        {"outside the cover folders", QStringLiteral("../../etc/passwd"), std::nullopt},
        {"empty: no cover", QString(), std::nullopt},
        {"no cover", std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        addBook(QStringLiteral("u%1").arg(i), cases[i].reference);

    const BackupExportResult exported = runTask(service().exportReporting(target(), nullptr, {}));
    EXPECT_EQ(exported.path, target());
    EXPECT_EQ(exported.omissions.missing, 2);
    EXPECT_EQ(exported.omissions.unreadable, 3);
    EXPECT_EQ(exported.omissions.notPicture, 2);
    EXPECT_EQ(exported.omissions.tooLarge, 1);
    EXPECT_EQ(exported.omissions.overLimit, 0);
    EXPECT_EQ(exported.omissions.sentence(),
              QStringLiteral("8 cover pictures were left out of this backup (2 missing, 3 unreadable, 2 not a picture "
                             "of a supported format, 1 over the 20 MB picture limit); copies that use them restore "
                             "without a cover."));
    const BackupInspection inspection = runTask(service().inspect(target(), nullptr, {}));
    // Four assets for five copies with covers: the file shared by the first two goes in once.
    EXPECT_EQ(inspection.assetCount(), 4);
    EXPECT_EQ(inspection.bookCount(), std::int64_t(cases.size()));

    const BackupRestoreResult restored = runTask(service().restoreReporting(target(), nullptr, {}));
    const QString restoredFolder = store.directory(restored.scope);
    AppDatabase copy(restoredFolder + QStringLiteral("/library.sqlite"));
    const Rows rows = runTask(toTask(copy.run([](Connection &c) {
        Rows out;
        Statement q = c.query("SELECT uuid, local_cover_path FROM books ORDER BY rowid");
        while (q.step())
            out.push_back({q.value(0), q.value(1)});
        return out;
    })));
    ASSERT_EQ(rows.size(), cases.size());
    std::int64_t coverless = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        coverless += c.restoredAs ? 0 : 1;
        // A cover left out comes back as SQL null, and so does the empty reference, which went in
        // as text. The rows are matched to the cases by position, so the order of insertion has to
        // survive.
        EXPECT_EQ(rows[i][1], c.restoredAs ? SqlValue(*c.restoredAs) : SqlValue(std::monostate{})) << c.what;
        if (c.restoredAs) {
            EXPECT_TRUE(QFileInfo::exists(restoredFolder + QLatin1Char('/') + *c.restoredAs)) << c.what;
        }
    }
    runTask(toTask(copy.close()));
    // Ten here: the eight omissions plus the empty and the null reference. This figure counts all
    // copies without a cover, not just those that lost one.
    EXPECT_EQ(restored.copiesWithoutCover, coverless);
    // The safety backup made before the restore left the same covers out,
    // and the restore passes on what it left out.
    EXPECT_EQ(restored.safetyOmissions, exported.omissions);
    const QStringList safety = QDir(folder + QStringLiteral("/backups")).entryList(QDir::Files);
    ASSERT_EQ(safety.size(), 1);
    EXPECT_EQ(runTask(service().inspect(folder + QStringLiteral("/backups/") + safety[0], nullptr, {})).assetCount(), 4);
    // Nothing was changed in the library itself.
    EXPECT_EQ(runTask(toTask(db->run([](Connection &c) {
                  return c.queryInt64("SELECT count(*) AS n FROM books WHERE local_cover_path IS NOT NULL").value_or(0);
              }))),
              std::int64_t(cases.size() - 1));
}

// A suite of its own: ten thousand entries take a while under the
// sanitizers, and ctest gives each suite its own time limit.
class BackupCoverLimitTest : public BackupServiceTest {};

// More covers than one archive holds: the catalogue and as many covers as
// fit, kept in the order their copies were added; the rest are counted.
TEST_F(BackupCoverLimitTest, CoversPastWhatOneArchiveHoldsAreLeftOutInCopyOrder)
{
    // `leftOut` is the exact number expected over the limit, or -1 where the test only asks that
    // there be some.
    struct Case {
        const char *what;
        int files;
        qint64 fileBytes;
        std::int64_t leftOut;
    };
    // 1 MiB files, sparse past their signature: 260 MiB of covers cost
    // neither disk nor much time. The entry count: 9,998 covers besides the
    // records and the manifest.
    const std::vector<Case> cases = {
        {"past the byte total", 260, 1 << 20, -1},
        {"past the entry count", int(BackupLimits::maxEntries) + 1, 16, 3},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts with no copies, since it uses the uuids c0, c1 and so on again and
        // compares the archive's counts with its own number of files.
        sql("DELETE FROM books");
        const QString covers = folder + QStringLiteral("/assets/r%1").arg(round);
        QDir().mkpath(covers);
        for (int i = 0; i < c.files; ++i) {
            // Six digits with leading zeros, so file 7 is `000007.jpg`. The insert below builds
            // its references with the same format and the two must stay alike.
            QFile f(covers + QStringLiteral("/%1.jpg").arg(i, 6, 10, QLatin1Char('0')));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // Three signature bytes and the number padded to 13 make 16 bytes, the whole file in
            // the second case. The number makes the contents differ; assets are named by their
            // content, so identical files would collapse into one entry and no limit would be
            // reached.
            f.write(QByteArray("\xFF\xD8\xFF") + QByteArray::number(i).leftJustified(13, ' '));
            f.resize(c.fileBytes);
        }
        runTask(toTask(db->transaction([](Connection &conn, const QString &name, int n) {
            for (int i = 0; i < n; ++i)
                conn.execute("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (?, 't', 0, ?)",
                             QStringLiteral("c%1").arg(i),
                             QStringLiteral("assets/%1/%2.jpg").arg(name).arg(i, 6, 10, QLatin1Char('0')));
        }, QFileInfo(covers).fileName(), c.files)), std::chrono::seconds(120));
        const QString out = target(QStringLiteral("cap-%1.vlt-backup").arg(round++));
        const BackupExportResult exported = runTask(service().exportReporting(out, nullptr, {}), std::chrono::minutes(4));
        const BackupInspection inspection = runTask(service().inspect(out, nullptr, {}), std::chrono::minutes(2));
        EXPECT_EQ(inspection.bookCount(), c.files);
        // Nothing may be missing, unreadable or refused for another reason, or the counts below
        // would no longer measure the archive's limits.
        EXPECT_EQ(exported.omissions.total(), exported.omissions.overLimit);
        if (c.leftOut >= 0)
            EXPECT_EQ(exported.omissions.overLimit, c.leftOut);
        else
            EXPECT_GT(exported.omissions.overLimit, 0);
        // The sum works because each file is distinct and used by a single copy, so assets and
        // copies with covers are the same number.
        EXPECT_EQ(inspection.assetCount() + exported.omissions.overLimit, c.files);
        // The first copies kept theirs, the last ones lost it.
        const BackupTable *books = inspection.table(QStringLiteral("books"));
        // Checks both ends and both sides of the boundary. With 9,998 assets, rows 0 and 9997 hold
        // a reference, while 9998 and 10000 hold null; a cover skipped in the middle would shift
        // that edge.
        EXPECT_EQ(books->find(0, "local_cover_path")->kind, BackupCell::text);
        EXPECT_EQ(books->find(std::size_t(inspection.assetCount() - 1), "local_cover_path")->kind, BackupCell::text);
        EXPECT_EQ(books->find(std::size_t(inspection.assetCount()), "local_cover_path")->kind, BackupCell::null);
        EXPECT_EQ(books->find(std::size_t(c.files - 1), "local_cover_path")->kind, BackupCell::null);
        QFile::remove(out);
        QDir(covers).removeRecursively();
    }
}

// ±Infinity in a REAL column comes back as itself, not as null.
TEST_F(BackupServiceTest, InfiniteRealsSurviveTheRoundTrip)
{
    addBook(QStringLiteral("u1"));
    addBook(QStringLiteral("u2"));
    // 9e999 is beyond the range of a double, so SQLite reads it as infinity. JSON has no number
    // for that, which is why it needs care on the way through the archive. The other copy keeps an
    // ordinary 2.5 in the same column.
    sql("UPDATE books SET rating = 9e999, estimated_value = -9e999 WHERE uuid = 'u1'");
    sql("UPDATE books SET rating = 2.5 WHERE uuid = 'u2'");
    const QString archive = runTask(service().exportScope(target(), nullptr, {}));
    const LibraryScope restored = runTask(service().restoreRecovered(archive, nullptr, {}));
    AppDatabase copy(store.directory(restored) + QStringLiteral("/library.sqlite"));
    const Rows rows = runTask(toTask(copy.run([](Connection &c) {
        Rows out;
        Statement q = c.query("SELECT rating, estimated_value FROM books ORDER BY rowid");
        while (q.step())
            out.push_back({q.value(0), q.value(1)});
        return out;
    })));
    const double inf = std::numeric_limits<double>::infinity();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], SqlValue(inf));
    EXPECT_EQ(rows[0][1], SqlValue(-inf));
    EXPECT_EQ(rows[1][0], SqlValue(2.5));
    runTask(toTask(copy.close()));
}

// The recovery record holds the manifest as the value it parsed to, written
// anew, whatever blanks the archive's own bytes carried.
TEST_F(BackupServiceTest, RecoveryRecordIsWrittenFromTheParsedManifest)
{
    CraftBackup b;
    b.addBook("u1", "Dune");
    std::vector<CraftEntry> entries = b.entries();
    // The manifest is the last entry of a crafted archive. It is written again with indentation,
    // which changes its bytes but not its value, and the assertion makes sure there really are
    // line breaks to lose.
    Json manifest = Json::parse(entries.back().data.toStdString());
    entries.back().data = QByteArray::fromStdString(manifest.dump(2));
    ASSERT_TRUE(entries.back().data.contains('\n'));
    const QString archive = writeFile(target(), craftZip(entries));
    const LibraryScope restored = runTask(service().restoreRecovered(archive, nullptr, {}));
    QFile record(store.directory(restored) + QStringLiteral("/recovery.json"));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const QByteArray text = record.readAll();
    // JSON escapes a line break inside a string, so a raw one could only come from layout copied
    // out of the archive.
    EXPECT_FALSE(text.contains('\n'));
    const std::optional<Json> parsed = tryParseJson(text.toStdString());
    ASSERT_TRUE(parsed);
    // Comparing the dumps covers the order of the keys as well as their values.
    EXPECT_EQ((*parsed)["sourceManifest"].dump(), manifest.dump());
}

TEST_F(BackupServiceTest, CancelDuringTheWorkersExportLeavesNothing)
{
    addBook(QStringLiteral("u1"), writeFile(dir.file(QStringLiteral("c.jpg")), QByteArray(4 << 20, 'c')));
    auto token = std::make_shared<BackupCancellation>();
    // Cancels from inside the progress callback at the first report of the encoding phase, when
    // the capture is over and files exist that need to be cleaned away.
    const auto progress = [&](const BackupProgress &p) {
        if (p.phase == QLatin1String("Encoding archive"))
            token->cancel();
    };
    EXPECT_EQ(failureOf<BackupCancelled>([&] { runTask(service().exportScope(target(), token, progress)); }),
              BackupCancelled::text());
    EXPECT_TRUE(filesUnder(dir.file(QStringLiteral("out"))).isEmpty());
    EXPECT_TRUE(filesUnder(tempBase + QStringLiteral("/veltrane-") + QString::number(::getuid())).isEmpty());
}

TEST_F(BackupServiceTest, DamagedArchiveRestoresNothing)
{
    const QString archive = writeFile(target(), "damaged");
    // `no failure` is what the helper gives when nothing was thrown, so this accepts any
    // FormatError whatever its text.
    EXPECT_NE(failureOf<FormatError>([&] { runTask(service().restoreRecovered(archive, nullptr, {})); }),
              QStringLiteral("no failure"));
    // No `backups` folder means that the archive was rejected before the safety export of the open
    // library began, and so before anything was written for the restore.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/backups")));
    EXPECT_EQ(filesUnder(store.documentsDirectory() + QStringLiteral("/libraries")).filter(QStringLiteral(".staging")),
              QStringList());
}

TEST_F(BackupServiceTest, RestoreWithoutCoversTwiceGivesTwoLibraries)
{
    addBook(QStringLiteral("u1"));
    const QString archive = runTask(service().exportScope(target(), nullptr, {}));
    const LibraryScope first = runTask(service().restoreRecovered(archive, nullptr, {}));
    const LibraryScope second = runTask(service().restoreRecovered(archive, nullptr, {}));
    // Restoring the same archive again must make a library of its own instead of meeting the first
    // one. Without covers in the archive no `assets` folder is made, but the record is still
    // written.
    EXPECT_NE(first.id(), second.id());
    for (const LibraryScope &scope : {first, second}) {
        const QString f = store.directory(scope);
        EXPECT_FALSE(QFileInfo::exists(f + QStringLiteral("/assets")));
        EXPECT_TRUE(QFileInfo::exists(f + QStringLiteral("/recovery.json")));
    }
}

// Rows of one table need not share their keys or their order (an archive
// from an older schema, or another writer): each row gets back its own
// values under its own columns, and a column a row leaves out takes the
// schema's default.
TEST_F(BackupServiceTest, RowsOfDifferentShapesInOneTableRestoreEachAsItStands)
{
    CraftBackup b;
    // The third row returns to the keys of the first after a row with more, so a column list or a
    // value carried over from the row before would show. The fourth gives `notes` as an explicit
    // null, which must read the same as leaving it out.
    b.records["tables"]["books"] = nlohmann::ordered_json::array({
        {{"uuid", "u1"}, {"title", "Dune"}, {"list", 0}},
        {{"title", "Emma"}, {"uuid", "u2"}, {"notes", "second"}, {"list", 1}},
        {{"uuid", "u3"}, {"title", "Ulysses"}, {"list", 0}},
        {{"notes", nullptr}, {"list", 0}, {"title", "Nadja"}, {"uuid", "u4"}, {"rating", 3.5}},
    });
    // The second row has the same keys in the other order. Values bound by position would store
    // `2` as its key and `b` as its value.
    b.records["tables"]["scope_sync_state"] =
        nlohmann::ordered_json::array({{{"key", "a"}, {"value", "1"}}, {{"value", "2"}, {"key", "b"}}});
    const QString archive = writeFile(target(QStringLiteral("shapes.vlt-backup")), b.zip());
    const LibraryScope restored = runTask(service().restoreRecovered(archive, nullptr, {}));
    AppDatabase copy(store.directory(restored) + QStringLiteral("/library.sqlite"));
    const Rows books = runTask(toTask(copy.run([](Connection &c) {
        Rows out;
        Statement q = c.query("SELECT uuid, title, list, notes, rating FROM books ORDER BY rowid");
        while (q.step())
            out.push_back({q.value(0), q.value(1), q.value(2), q.value(3), q.value(4)});
        return out;
    })));
    const SqlValue none = std::monostate{};
    EXPECT_EQ(books, (Rows{
                         {QStringLiteral("u1"), QStringLiteral("Dune"), qint64(0), none, none},
                         {QStringLiteral("u2"), QStringLiteral("Emma"), qint64(1), QStringLiteral("second"), none},
                         {QStringLiteral("u3"), QStringLiteral("Ulysses"), qint64(0), none, none},
                         {QStringLiteral("u4"), QStringLiteral("Nadja"), qint64(0), none, 3.5},
                     }));
    const Rows state = runTask(toTask(copy.run([](Connection &c) { return tableRows(c, QStringLiteral("scope_sync_state")); })));
    EXPECT_EQ(state, (Rows{{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}}));
    runTask(toTask(copy.close()));
}

TEST_F(BackupServiceTest, RestoreRefusesRowsItCannotInsertBeforeWriting)
{
    // `change` spoils an otherwise valid backup in one place, so the expected text can be tied to
    // that single defect.
    struct Case {
        const char *what;
        std::function<void(CraftBackup &)> change;
        QString text;
    };
    const std::vector<Case> cases = {
        {"object value",
         [](CraftBackup &b) { b.records["tables"]["books"][0]["notes"] = Json::object(); },
         QStringLiteral("Invalid backup records.")},
        {"unknown column", [](CraftBackup &b) { b.records["tables"]["books"][0]["shoe_size"] = 44; },
         QStringLiteral("Backup contains unsupported columns.")},
    };
    int n = 0;
    for (const Case &c : cases) {
        CraftBackup b;
        b.addBook("u1", "Dune");
        c.change(b);
        const QString archive = writeFile(target(QStringLiteral("case%1.vlt-backup").arg(n++)), b.zip());
        EXPECT_EQ(failureOf<FormatError>([&] { runTask(service().restoreRecovered(archive, nullptr, {})); }), c.text)
            << c.what;
    }
    // Lists folders, not files, so an empty staging folder would show up too. Only the local
    // library's own folder may be there.
    const QStringList libraries = QDir(store.documentsDirectory() + QStringLiteral("/libraries"))
                                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_EQ(libraries, QStringList{LibraryScope::local().id()});
}

TEST_F(BackupServiceTest, WorkerKeepsFailureKindsAndCleansUp)
{
    const BackupWorker worker(tempBase);
    const QString control = tempBase + QStringLiteral("/veltrane-") + QString::number(::getuid());
    auto cancelled = std::make_shared<BackupCancellation>();
    cancelled->cancel();
    // The parameters are empty as well, which on its own gives an ArgumentError, as the cases
    // below show. Getting BackupCancelled therefore proves that the token is looked at first.
    EXPECT_EQ(failureOf<BackupCancelled>([&] { runTask(worker.run(BackupOperation::hash, Json::object(), cancelled, {})); }),
              BackupCancelled::text());
    // The per-user folder itself is absent, not merely empty: a run cancelled beforehand creates
    // nothing.
    EXPECT_FALSE(QFileInfo::exists(control));

    // What the run cannot do comes back as its error.
    struct Failing {
        const char *what;
        BackupOperation operation;
        Json params;
        QString text;
    };
    // A parameter of the wrong type is reported in the same words as an absent one: `schema` is
    // given here, but as text. The value 99 reaches the worker only through the cast.
    const std::vector<Failing> failing = {
        {"an operation outside the enum", static_cast<BackupOperation>(99), Json::object(),
         QStringLiteral("Unknown backup operation")},
        {"a missing parameter", BackupOperation::hash, Json::object(), QStringLiteral("Missing backup parameter path")},
        {"a mistyped parameter", BackupOperation::inspect, {{"path", "a.zip"}, {"schema", "new"}, {"budget", 1}},
         QStringLiteral("Missing backup parameter schema")},
    };
    for (const Failing &f : failing)
        EXPECT_EQ(failureOf<ArgumentError>([&] { runTask(worker.run(f.operation, f.params, nullptr, {})); }), f.text)
            << f.what;
    // A missing file keeps its own exception type across the worker, so callers can tell it from a
    // wrong argument.
    EXPECT_EQ(failureOf<PathNotFoundError>([&] {
                  runTask(worker.run(BackupOperation::hash, {{"path", dir.file(QStringLiteral("gone")).toStdString()}},
                                     nullptr, {}));
              }),
              QStringLiteral("The file to check could not be found."));

    // What the operation does not raise on purpose ends the worker.
    Json bad = {{"path", "x"}, {"recordsPath", "y"}, {"counts", {{"books", "many"}}}, {"schema", 7}};
    // Only the beginning of the message is fixed; what follows describes how the worker ended and
    // is left open.
    const QString died = failureOf<StateError>([&] { runTask(worker.run(BackupOperation::exportArchive, bad, nullptr, {})); });
    EXPECT_TRUE(died.startsWith(QStringLiteral("Backup worker terminated unexpectedly: "))) << died.toStdString();

    // A progress callback that fails stops the worker with its own failure.
    const QString file = writeFile(dir.file(QStringLiteral("big.bin")), QByteArray(1 << 20, 'b'));
    Json params = {{"path", file.toStdString()}};
    // The caller must get the very exception its callback threw, type and text, not a general
    // worker failure.
    EXPECT_EQ(failureOf<InvalidDataError>([&] {
                  runTask(worker.run(BackupOperation::hash, params, nullptr,
                                     [](const BackupProgress &) { throw InvalidDataError(QStringLiteral("screen gone")); }));
              }),
              QStringLiteral("screen gone"));

    // Cancelling midway wins, and no control folder stays.
    auto token = std::make_shared<BackupCancellation>();
    EXPECT_EQ(failureOf<BackupCancelled>([&] {
                  runTask(worker.run(BackupOperation::hash, params, token, [&](const BackupProgress &) { token->cancel(); }));
              }),
              BackupCancelled::text());
    EXPECT_TRUE(filesUnder(control).isEmpty());
    // A hash run returns its result as the QString alternative of a variant. The same worker
    // object is used after all the failures above, so none of them may leave it unusable.
    EXPECT_EQ(std::get<QString>(runTask(worker.run(BackupOperation::hash, params, nullptr, {}))),
              sha256Of(QByteArray(1 << 20, 'b')));
}

TEST_F(BackupServiceTest, WorkerCancelWritesTheCancelFileAndEndsTheRunAsCancelled)
{
    const BackupWorker worker(tempBase);
    const QString control = tempBase + QStringLiteral("/veltrane-") + QString::number(::getuid());
    // Four MiB leave plenty still to hash after the first progress report, so the cancel arrives
    // in the middle of the run.
    const QString file = writeFile(dir.file(QStringLiteral("big.bin")), QByteArray(4 << 20, 'c'));
    const Json params = {{"path", file.toStdString()}};
    auto token = std::make_shared<BackupCancellation>();
    QStringList folders;
    QByteArray written;
    int calls = 0;
    // Read at once, on the thread that cancelled: the worker may see the
    // file at its very next chunk.
    const auto cancelAndRead = [&](const BackupProgress &) {
        ++calls;
        // The control folder is listed before the cancel, because the run may remove it soon
        // after. Reading the file straight after `cancel` returns also requires that the cancel
        // file is written within that call, not later.
        folders = QDir(control).entryList({QStringLiteral("vlt-worker-control-*")}, QDir::Dirs);
        token->cancel();
        // `first` must not be called on an empty list. With any other number of folders the
        // reading is skipped and the size check after the run reports it.
        if (folders.size() == 1) {
            QFile cancel(control + QLatin1Char('/') + folders.first() + QStringLiteral("/cancel"));
            if (cancel.open(QIODevice::ReadOnly))
                written = cancel.readAll();
        }
    };
    EXPECT_EQ(failureOf<BackupCancelled>([&] { runTask(worker.run(BackupOperation::hash, params, token, cancelAndRead)); }),
              BackupCancelled::text());
    EXPECT_EQ(folders.size(), 1) << folders.join(u' ').toStdString();
    EXPECT_EQ(written, QByteArray("cancel"));
    // No progress reaches the caller once the token is cancelled.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(filesUnder(control).isEmpty());

    // The token stays cancelled: the next run with it fails before it makes
    // a control folder, and a run without it still hashes.
    EXPECT_EQ(failureOf<BackupCancelled>([&] { runTask(worker.run(BackupOperation::hash, params, token, {})); }),
              BackupCancelled::text());
    // Looks for folders by name, since a listing of files alone would miss an empty control
    // folder.
    EXPECT_TRUE(QDir(control).entryList({QStringLiteral("vlt-worker-control-*")}, QDir::Dirs).isEmpty());
    EXPECT_EQ(std::get<QString>(runTask(worker.run(BackupOperation::hash, params, nullptr, {}))),
              sha256Of(QByteArray(4 << 20, 'c')));
}

TEST(BackupFiles, TemporaryFolderAndRenamesRefuseWhatWasPlanted)
{
    TempDir dir;
    // A link planted under our private name is refused.
    const QString planted = dir.file(QStringLiteral("veltrane-") + QString::number(::getuid()));
    // The link points to nothing. A check that follows links would report this name as free, so
    // the refusal has to look at the link itself.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere")), planted));
    EXPECT_NE(failureOf<FileSystemError>([&] { privateTempDirectory(dir.path()); }), QStringLiteral("no failure"));
    QFile::remove(planted);
    const QString mine = privateTempDirectory(dir.path());
    // Access for the owner alone, mode 0700. Qt reports the rights of the owner and of the current
    // user as separate flags, which is why both sets appear for a folder that we own.
    EXPECT_EQ(QFileInfo(mine).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                           | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);

    writeBytes(dir.file(QStringLiteral("a")), "new");
    writeBytes(dir.file(QStringLiteral("b")), "appeared meanwhile");
    // A plain POSIX rename would replace `b` without a word. Here the caller's own text comes back
    // in the exception, and the checks below see that the target kept its content and the source
    // kept its place.
    EXPECT_EQ(failureOf<PathExistsError>([&] {
                  renameNoReplace(dir.file(QStringLiteral("a")), dir.file(QStringLiteral("b")), QStringLiteral("exists"));
              }),
              QStringLiteral("exists"));
    QFile b(dir.file(QStringLiteral("b")));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    EXPECT_EQ(b.readAll(), QByteArray("appeared meanwhile"));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("a"))));
}

TEST_F(BackupServiceTest, LeftoversOfKilledRunsGoAtStartButLiveOnesStay)
{
    const QString libraries = store.documentsDirectory() + QStringLiteral("/libraries");
    const QString stale = libraries + QStringLiteral("/") + QString(64, u'a') + QStringLiteral(".staging");
    const QString live = libraries + QStringLiteral("/") + QString(64, u'b') + QStringLiteral(".staging");
    QDir().mkpath(stale);
    QDir().mkpath(live);
    // The stale folder even holds a recovery record, the file that marks a restored library, and
    // still must not be listed while its name ends in `.staging`.
    writeFile(stale + QStringLiteral("/recovery.json"), "{}");
    // Leaves one trace of each kind: a partial archive, its snapshot folder, and a worker's
    // control folder. The finished `weekly` archive lies next to the partial one to show that the
    // sweep picks by name and does not empty the folder.
    const QString partial = writeFile(folder + QStringLiteral("/backups/before-restore-1.vlt-backup.x.partial"), "pk");
    QDir().mkpath(partial + QStringLiteral(".snapshot"));
    const QString control = privateTempDirectory(tempBase) + QStringLiteral("/vlt-worker-control-abc");
    QDir().mkpath(control);
    const QString kept = writeFile(folder + QStringLiteral("/backups/weekly.vlt-backup"), "archive");

    // Nothing half-built is listed as a library.
    EXPECT_EQ(runTask(store.available()).size(), 1);
    {
        // The lock plays the part of a restore still at work on that folder. It is held only for
        // the sweep and released at the end of the block; both staging folders have names of the
        // same form, so the lock is what should spare the live one.
        TemporaryLock held(live);
        BackupService::removeLeftovers(store, tempBase);
    }
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(live));
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_FALSE(QFileInfo::exists(partial + QStringLiteral(".snapshot")));
    EXPECT_FALSE(QFileInfo::exists(control));
    EXPECT_TRUE(QFileInfo::exists(kept));
}

} // namespace
