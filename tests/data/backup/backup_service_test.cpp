#include "data/backup/backup_service.h"

#include "crafted_zip.h"
#include "data/backup/backup_channel.h"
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

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace veltrane;
using namespace veltrane::test;

namespace {

using Rows = std::vector<std::vector<SqlValue>>;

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

class BackupServiceTest : public ::testing::Test {
protected:
    BackupServiceTest()
        : store(dir.file(QStringLiteral("documents"))), folder(store.directory(LibraryScope::local())),
          tempBase(dir.file(QStringLiteral("tmp")))
    {
        QDir().mkpath(folder);
        QDir().mkpath(tempBase);
        QDir().mkpath(dir.file(QStringLiteral("out")));
        db = std::make_unique<AppDatabase>(folder + QStringLiteral("/library.sqlite"));
    }

    BackupService service() const { return BackupService(*db, LibraryScope::local(), store, tempBase); }

    void sql(const std::string &statement)
    {
        runTask(toTask(db->run([](Connection &c, const std::string &s) { c.exec(s); }, statement)));
    }
    template <typename... Args>
    void execute(const std::string &statement, const Args &...args)
    {
        runTask(toTask(db->run([&](Connection &c) { c.execute(statement, args...); })));
    }
    void addBook(const QString &uuid, std::optional<QString> cover = {})
    {
        execute("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (?, ?, 0, ?)", uuid,
                QStringLiteral("Title ") + uuid, cover);
    }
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

    TempDir dir;
    LibraryScopeStore store;
    QString folder;
    QString tempBase;
    std::unique_ptr<AppDatabase> db;
};

TEST_F(BackupServiceTest, RoundTripGivesEveryTableBackRowForRow)
{
    runTask(toTask(db->run([](Connection &c) { generateLibrary(c, LibraryProfile{.copies = 300}); })));
    execute("UPDATE books SET local_cover_path = NULL");
    const QByteArray coverA("jpeg bytes a");
    const QString hexA = sha256Of(coverA);
    writeFile(folder + QStringLiteral("/assets/") + hexA + QStringLiteral(".jpg"), coverA);
    const QString legacy = writeFile(dir.file(QStringLiteral("old-computer/Cover.JPG")), "legacy cover");
    execute("UPDATE books SET local_cover_path = ? WHERE id IN (SELECT id FROM books ORDER BY id LIMIT 3)",
            QStringLiteral("assets/") + hexA + QStringLiteral(".jpg"));
    execute("UPDATE books SET local_cover_path = ? WHERE id = (SELECT max(id) FROM books)", legacy);
    execute("INSERT INTO scope_sync_state (key, value) VALUES ('real', ?)", QStringLiteral("x"));
    execute("UPDATE books SET rating = 4.0 WHERE id = 1");

    const QString archive = runTask(service().exportScope(target(), nullptr, {}));
    EXPECT_EQ(archive, target());
    EXPECT_EQ(filesUnder(dir.file(QStringLiteral("out"))), QStringList{QStringLiteral("backup.vlt-backup")});

    std::vector<BackupProgress> reports;
    const LibraryScope restored =
        runTask(service().restoreRecovered(archive, nullptr, [&](const BackupProgress &p) { reports.push_back(p); }));
    const QString restoredFolder = store.directory(restored);
    EXPECT_EQ(restored.kind(), LibraryKind::recovered);
    EXPECT_FALSE(QFileInfo::exists(restoredFolder + QStringLiteral(".staging")));

    AppDatabase copy(restoredFolder + QStringLiteral("/library.sqlite"));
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
        const QString legacyHex = sha256Of("legacy cover");
        for (std::size_t i = 0; i < before.size(); ++i) {
            std::vector<SqlValue> expected = before[i];
            for (SqlValue &v : expected)
                if (v == SqlValue(legacy))
                    v = QStringLiteral("assets/") + legacyHex + QStringLiteral(".jpg");
            EXPECT_EQ(expected, after[i]) << "row " << i;
        }
    }
    const auto rating = runTask(toTask(copy.run([](Connection &c) {
        Statement s = c.query("SELECT rating FROM books WHERE id = 1");
        s.step();
        return s.type(0);
    })));
    EXPECT_EQ(rating, SqlType::real);

    // Covers came along, named by content; the record makes it a library.
    EXPECT_TRUE(QFileInfo::exists(restoredFolder + QStringLiteral("/assets/") + hexA + QStringLiteral(".jpg")));
    EXPECT_TRUE(QFileInfo::exists(restoredFolder + QStringLiteral("/assets/") + sha256Of("legacy cover")
                                  + QStringLiteral(".jpg")));
    QFile record(restoredFolder + QStringLiteral("/recovery.json"));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const Json recovery = Json::parse(record.readAll().toStdString());
    std::vector<std::string> keys;
    for (const auto &[k, v] : recovery.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "sourceManifest", "preRestoreBackup", "completedAt"}));
    EXPECT_EQ(recovery["kind"], "restored-backup");
    EXPECT_EQ(recovery["sourceManifest"]["format"], "vlt-backup");
    const QString preRestore = QString::fromStdString(recovery["preRestoreBackup"].get<std::string>());
    EXPECT_TRUE(preRestore.startsWith(folder + QStringLiteral("/backups/before-restore-")));
    EXPECT_TRUE(QFileInfo::exists(preRestore));
    EXPECT_EQ(filesUnder(folder + QStringLiteral("/backups")).size(), 1);

    const QList<LibraryScope> listed = runTask(store.available());
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[1].id(), restored.id());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, QStringLiteral("Checking file checksum"));
    runTask(toTask(copy.close()));
}

TEST_F(BackupServiceTest, SnapshotReadsPagesOf256Rows)
{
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
    EXPECT_EQ(pages, (std::vector<std::int64_t>{256, 256}));
    EXPECT_EQ(reports.front().phase, QStringLiteral("Capturing library"));
    const BackupInspection inspection = runTask(service().inspect(target(), nullptr, {}));
    EXPECT_EQ(inspection.table(QStringLiteral("scope_sync_state"))->rowCount(), 256u);
    EXPECT_EQ(inspection.table(QStringLiteral("import_jobs"))->rowCount(), 0u);
}

// A job can end before its frame reaches the await (a loaded interface
// thread): the frame then resumes at once with the job's progress still
// queued, and the receiver it owns would drop it on its way out.
TEST(BackupProgressChannel, FinishDeliversWhatTheJobPostedBeforeTheFrameGoes)
{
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
        job.join();
        channel->finish();
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(BackupServiceTest, ExportRefusesAnExistingTargetAndUnsafeReferences)
{
    writeFile(target(), "mine");
    EXPECT_EQ(failureOf<StateError>([&] { runTask(service().exportScope(target(), nullptr, {})); }),
              QStringLiteral("A backup already exists at that destination."));
    EXPECT_EQ(filesUnder(dir.file(QStringLiteral("out"))), QStringList{QStringLiteral("backup.vlt-backup")});

    addBook(QStringLiteral("u1"), QStringLiteral("../../etc/passwd"));
    EXPECT_EQ(failureOf<FormatError>([&] { runTask(service().exportScope(target(QStringLiteral("b.vlt-backup")), nullptr, {})); }),
              QStringLiteral("Unsafe cover reference."));
    EXPECT_EQ(filesUnder(dir.file(QStringLiteral("out"))), QStringList{QStringLiteral("backup.vlt-backup")});
}

TEST_F(BackupServiceTest, CoverWithoutExtensionFailsTheExportsOwnInspection)
{
    addBook(QStringLiteral("u1"), writeFile(dir.file(QStringLiteral("coverfile")), "bytes"));
    EXPECT_EQ(failureOf<FormatError>([&] { runTask(service().exportScope(target(), nullptr, {})); }),
              QStringLiteral("Unsafe or unsupported backup path."));
    EXPECT_TRUE(filesUnder(dir.file(QStringLiteral("out"))).isEmpty());
}

TEST_F(BackupServiceTest, CancelDuringTheWorkersExportLeavesNothing)
{
    addBook(QStringLiteral("u1"), writeFile(dir.file(QStringLiteral("c.jpg")), QByteArray(4 << 20, 'c')));
    auto token = std::make_shared<BackupCancellation>();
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
    EXPECT_NE(failureOf<FormatError>([&] { runTask(service().restoreRecovered(archive, nullptr, {})); }),
              QStringLiteral("no failure"));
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
    EXPECT_NE(first.id(), second.id());
    for (const LibraryScope &scope : {first, second}) {
        const QString f = store.directory(scope);
        EXPECT_FALSE(QFileInfo::exists(f + QStringLiteral("/assets")));
        EXPECT_TRUE(QFileInfo::exists(f + QStringLiteral("/recovery.json")));
    }
}

TEST_F(BackupServiceTest, RestoreRefusesRowsItCannotInsertBeforeWriting)
{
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
    EXPECT_EQ(failureOf<BackupCancelled>([&] { runTask(worker.run(QStringLiteral("hash"), Json::object(), cancelled, {})); }),
              BackupCancelled::text());
    EXPECT_FALSE(QFileInfo::exists(control));

    EXPECT_EQ(failureOf<ArgumentError>([&] { runTask(worker.run(QStringLiteral("zip"), Json::object(), nullptr, {})); }),
              QStringLiteral("Unknown backup operation"));

    // What the operation does not raise on purpose ends the worker.
    Json bad = {{"path", "x"}, {"recordsPath", "y"}, {"counts", {{"books", "many"}}}, {"schema", 7}};
    const QString died = failureOf<StateError>([&] { runTask(worker.run(QStringLiteral("export"), bad, nullptr, {})); });
    EXPECT_TRUE(died.startsWith(QStringLiteral("Backup worker terminated unexpectedly: "))) << died.toStdString();

    // A progress callback that fails stops the worker with its own failure.
    const QString file = writeFile(dir.file(QStringLiteral("big.bin")), QByteArray(1 << 20, 'b'));
    Json params = {{"path", file.toStdString()}};
    EXPECT_EQ(failureOf<InvalidDataError>([&] {
                  runTask(worker.run(QStringLiteral("hash"), params, nullptr,
                                     [](const BackupProgress &) { throw InvalidDataError(QStringLiteral("screen gone")); }));
              }),
              QStringLiteral("screen gone"));

    // Cancelling midway wins, and no control folder stays.
    auto token = std::make_shared<BackupCancellation>();
    EXPECT_EQ(failureOf<BackupCancelled>([&] {
                  runTask(worker.run(QStringLiteral("hash"), params, token, [&](const BackupProgress &) { token->cancel(); }));
              }),
              BackupCancelled::text());
    EXPECT_TRUE(filesUnder(control).isEmpty());
    EXPECT_EQ(std::get<QString>(runTask(worker.run(QStringLiteral("hash"), params, nullptr, {}))),
              sha256Of(QByteArray(1 << 20, 'b')));
}

TEST(BackupFiles, TemporaryFolderAndRenamesRefuseWhatWasPlanted)
{
    TempDir dir;
    // A link planted under our private name is refused.
    const QString planted = dir.file(QStringLiteral("veltrane-") + QString::number(::getuid()));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere")), planted));
    EXPECT_NE(failureOf<FileSystemError>([&] { privateTempDirectory(dir.path()); }), QStringLiteral("no failure"));
    QFile::remove(planted);
    const QString mine = privateTempDirectory(dir.path());
    EXPECT_EQ(QFileInfo(mine).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                           | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);

    writeBytes(dir.file(QStringLiteral("a")), "new");
    writeBytes(dir.file(QStringLiteral("b")), "appeared meanwhile");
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
    writeFile(stale + QStringLiteral("/recovery.json"), "{}");
    const QString partial = writeFile(folder + QStringLiteral("/backups/before-restore-1.vlt-backup.x.partial"), "pk");
    QDir().mkpath(partial + QStringLiteral(".snapshot"));
    const QString control = privateTempDirectory(tempBase) + QStringLiteral("/vlt-worker-control-abc");
    QDir().mkpath(control);
    const QString kept = writeFile(folder + QStringLiteral("/backups/weekly.vlt-backup"), "archive");

    // Nothing half-built is listed as a library.
    EXPECT_EQ(runTask(store.available()).size(), 1);
    {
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
