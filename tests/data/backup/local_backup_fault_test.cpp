// A weekly pass killed while it saves into the folder, while it reads the
// saved archive back and while it deletes old archives, in a child process
// with its settings in a file: at most a ".partial" stays (never listed,
// swept by the next save), the receipts tell how far the pass got, the next
// pass saves again, and only the archive being deleted can be gone.

#include "data/backup/local_backup_scheduler.h"

#include "data/backup/backup_service.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/settings/settings_store.h"
#include "platform/atomic_file.h"
#include "platform/backup_fs.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace veltrane;
using namespace veltrane::test;

namespace {

// The folder runChild passes to the child process. LocalBackupFaultChild.Run skips itself while
// this variable is unset, so an ordinary run of the whole test program does not kill that program.
const char *kWeeklyFaultDir = "VELTRANE_WEEKLY_FAULT_DIR";

// Settings kept in one file, each change written whole and renamed into
// place, so what a killed process had recorded is there for the next one.
class FileSecureStore : public SecureStore {
public:
    // Loads the file once, here. A missing or unparsable file gives an empty object, and the store
    // then starts with no values. Changes made later through another instance are not seen, so the
    // helpers below open a new store for each use.
    explicit FileSecureStore(QString path) : m_path(std::move(path))
    {
        QFile f(m_path);
        if (f.open(QIODevice::ReadOnly)) {
            const QJsonObject object = QJsonDocument::fromJson(f.readAll()).object();
            for (auto it = object.begin(); it != object.end(); ++it)
                m_values.insert(it.key(), it.value().toString());
        }
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (!m_values.contains(key))
            co_return std::nullopt;
        co_return m_values.value(key);
    }
    // A change with a value sets its key, one without a value removes it. The file is rewritten
    // before the coroutine returns, so a change that was awaited is on disk before the pass goes
    // on.
    QCoro::Task<void> apply(QList<Change> changes) override
    {
        for (const Change &c : changes) {
            if (c.second)
                m_values.insert(c.first, *c.second);
            else
                m_values.remove(c.first);
        }
        QJsonObject object;
        for (auto it = m_values.begin(); it != m_values.end(); ++it)
            object.insert(it.key(), it.value());
        // A process killed between the write and the rename leaves a ".new" file behind; it is
        // cleared so that this write begins with no file in its way.
        QFile::remove(m_path + QStringLiteral(".new"));
        writeNewFileSynced(m_path + QStringLiteral(".new"), QJsonDocument(object).toJson());
        // QFile::rename does not replace an existing file, so the old one has to go before the new
        // one can take its name.
        QFile::remove(m_path);
        QFile::rename(m_path + QStringLiteral(".new"), m_path);
        co_return;
    }

private:
    QString m_path;
    QHash<QString, QString> m_values;
};

QString weeklyLibraryFolder(const QString &root)
{
    return LibraryScopeStore(root + QStringLiteral("/documents")).directory(LibraryScope::local());
}
QString weeklyChosen(const QString &root) { return root + QStringLiteral("/chosen"); }
QString weeklyArchives(const QString &root) { return weeklyChosen(root) + QStringLiteral("/Veltrane/local-v1"); }
QString weeklySettings(const QString &root) { return root + QStringLiteral("/settings.json"); }

// Lists partial and hidden files as well as finished archives, in name order. The names begin with
// a microsecond count of sixteen digits in these tests, so name order is age order and last() is
// the newest.
QStringList weeklyEntries(const QString &root)
{
    return QDir(weeklyArchives(root)).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// One forced pass at `micros`; the child's kills come from a watcher thread.
std::optional<Json> weeklyPass(const QString &root, qint64 micros)
{
    const LibraryScopeStore store(root + QStringLiteral("/documents"));
    AppDatabase db(weeklyLibraryFolder(root) + QStringLiteral("/library.sqlite"));
    const BackupService service(db, LibraryScope::local(), store, root + QStringLiteral("/tmp"));
    const SettingsStore settings(std::make_shared<FileSecureStore>(weeklySettings(root)));
    const LocalBackupScheduler scheduler(BackupDestination(), LocalBackupScheduler::retentionBudget,
                                         {[micros] { return micros; }, 50, root + QStringLiteral("/tmp")});
    LocalBackupScheduler::RunOptions options;
    // SetUp chooses a folder but does not switch weekly backups on, so an unforced pass would find
    // nothing due.
    options.force = true;
    std::optional<Json> receipt = runTask(scheduler.run(service, settings, nullptr, {}, options), std::chrono::seconds(120));
    runTask(toTask(db.close()));
    return receipt;
}

// Tells whether a file whose path ends in the suffix already holds bytes. An empty file does not
// count, since the kill should fall after writing has begun. Subfolders are searched, so callers
// need not know the names of the temporary folders in between. A folder that does not exist yet
// gives false.
bool growing(const QString &folder, const QString &suffix)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(suffix) && QFileInfo(path).size() > 0)
            return true;
    }
    return false;
}

// Child side: a watcher thread kills the process at the moment the parent named while one pass
// runs. If the pass ends first, the printed text reaches the parent, whose comparison with
// "killed" then fails and shows it.
TEST(LocalBackupFaultChild, Run)
{
    const QString root = qEnvironmentVariable(kWeeklyFaultDir);
    if (root.isEmpty())
        GTEST_SKIP() << "runs only as the child of the weekly backup fault tests";
    const QString point = qEnvironmentVariable("VELTRANE_WEEKLY_FAULT_POINT");
    const qsizetype before = weeklyEntries(root).size();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            // Deletion needs two signs. With 5 files before, the save makes 6 and the first
            // deletion brings the count back to 5, below before + 1. The count is 5 before the
            // save too, so a filled "/retention" file is also required, or the kill would come too
            // early. A point other than "save" and "readback" is taken as this case.
            const bool now = point == QLatin1String("save") ? growing(weeklyArchives(root), QStringLiteral(".partial"))
                : point == QLatin1String("readback")        ? growing(root + QStringLiteral("/tmp"), QStringLiteral("/readback"))
                                                             : weeklyEntries(root).size() < before + 1 &&
                                                                   growing(root + QStringLiteral("/tmp"), QStringLiteral("/retention"));
            // SIGKILL cannot be caught and ends the whole process, not just this thread, so no
            // destructor gets to tidy up files.
            if (now)
                std::raise(SIGKILL);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // An exception leaving this test with the watcher still joinable would call std::terminate,
    // and the parent would take the abort for the intended kill. Caught here, it becomes output
    // instead.
    try {
        weeklyPass(root, qEnvironmentVariable("VELTRANE_WEEKLY_FAULT_MICROS").toLongLong());
        std::printf("finished\n");
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", e.what());
    }
    // The watcher loops until this is set, so it must come before join, which would otherwise wait
    // forever.
    done.store(true);
    watcher.join();
    std::fflush(stdout);
}

// Parent side: builds one installation in a temporary folder, closes its database so the child can
// open the same files, and afterwards reads the folder, the settings file and the archives as a
// new process would.
class LocalBackupFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString root = dir.path();
        QDir().mkpath(weeklyLibraryFolder(root) + QStringLiteral("/assets"));
        QDir().mkpath(root + QStringLiteral("/tmp"));
        QDir().mkpath(weeklyChosen(root));
        AppDatabase db(weeklyLibraryFolder(root) + QStringLiteral("/library.sqlite"));
        runTask(toTask(db.run([](Connection &c, const QString &folder) {
            // The first four of the 400 books get a cover of 4 << 20 bytes, so 16 MiB of pictures
            // must be copied; the others have a null cover path.
            for (int i = 0; i < 400; ++i) {
                std::optional<QString> cover;
                if (i < 4) {
                    // Incompressible, as pictures are: the copy takes a while.
                    QByteArray bytes(4 << 20, Qt::Uninitialized);
                    // Seeded by the book's index: the bytes are the same on each run but differ
                    // between covers, and so do their hashes and file names. The range counts
                    // 32-bit words, hence the size divided by 4.
                    QRandomGenerator(std::uint32_t(i + 7)).fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                                                      bytes.size() / 4);
                    // A JPEG by its signature, as a cover file must be to go into a backup.
                    bytes.replace(0, 3, QByteArray("\xFF\xD8\xFF", 3));
                    // The name carries the hash of the content, so it has to be computed after the
                    // signature was written over the first three bytes.
                    cover = QStringLiteral("assets/") + sha256Of(bytes) + QStringLiteral(".jpg");
                    writeBytes(folder + QLatin1Char('/') + *cover, bytes);
                }
                c.execute("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (?, ?, 0, ?)",
                          QStringLiteral("weekly-%1").arg(i), QStringLiteral("Title %1").arg(i), cover);
            }
        }, weeklyLibraryFolder(root))));
        runTask(toTask(db.close()));
        const SettingsStore settings(std::make_shared<FileSecureStore>(weeklySettings(root)));
        runTask(settings.chooseBackupDestination(QStringLiteral("local-v1"), weeklyChosen(root), weeklyChosen(root)));
    }

    QString runChild(const QString &point, qint64 micros)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kWeeklyFaultDir, dir.path());
        env.insert("VELTRANE_WEEKLY_FAULT_POINT", point);
        env.insert("VELTRANE_WEEKLY_FAULT_MICROS", QString::number(micros));
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=LocalBackupFaultChild.Run"});
        EXPECT_TRUE(child.waitForFinished(180000));
        // On Unix QProcess reports an end by signal as CrashExit. A crash of another kind would
        // look the same, so the tests also check what is left on disk.
        if (child.exitStatus() == QProcess::CrashExit)
            return QStringLiteral("killed");
        return QString::fromUtf8(child.readAllStandardOutput());
    }
    // Opens the settings file afresh, because the child changed it from another process.
    Json record() const
    {
        const SettingsStore settings(std::make_shared<FileSecureStore>(weeklySettings(dir.path())));
        return runTask(settings.libraryProtection(QStringLiteral("local-v1")));
    }
    static bool isObject(const Json &r, const char *key) { return r.contains(key) && r[key].is_object(); }
    // Every archive left under an archive name is whole.
    void expectArchivesWhole() const
    {
        const QString root = dir.path();
        AppDatabase db(weeklyLibraryFolder(root) + QStringLiteral("/library.sqlite"));
        const BackupService service(db, LibraryScope::local(), LibraryScopeStore(root + QStringLiteral("/documents")),
                                    root + QStringLiteral("/tmp"));
        for (const QString &name : BackupDestination::listNow(weeklyChosen(root), QStringLiteral("local-v1")))
            EXPECT_NO_THROW(runTask(service.inspect(weeklyArchives(root) + QLatin1Char('/') + name, nullptr, {})))
                << name.toStdString();
        runTask(toTask(db.close()));
    }

    TempDir dir;
};

// Microseconds. The tests add or subtract whole seconds, 1000000 each, which keeps sixteen digits
// and so the name order.
const qint64 kFaultStart = 1760000000000000LL;

TEST_F(LocalBackupFaultTest, KilledWhileSavingLeavesAPartialTheNextSaveRemoves)
{
    ASSERT_EQ(runChild(QStringLiteral("save"), kFaultStart), QStringLiteral("killed"));
    const QStringList left = weeklyEntries(dir.path());
    for (const QString &name : left)
        EXPECT_TRUE(name.endsWith(QStringLiteral(".partial"))) << name.toStdString();
    EXPECT_TRUE(BackupDestination::listNow(weeklyChosen(dir.path()), QStringLiteral("local-v1")).isEmpty());
    const Json r = record();
    // The created receipt is recorded before the copy to the folder and the saved one after it, so
    // this pair places the kill between the two.
    EXPECT_TRUE(isObject(r, "createdReceipt"));
    EXPECT_FALSE(isObject(r, "savedReceipt"));

    // The next start sweeps the killed pass's temporary folder; the next
    // pass saves again and takes the partial with it.
    BackupService::removeLeftovers(LibraryScopeStore(dir.path() + QStringLiteral("/documents")),
                                   dir.path() + QStringLiteral("/tmp"));
    EXPECT_TRUE(QDir(privateTempDirectory(dir.path() + QStringLiteral("/tmp")))
                    .entryList({QStringLiteral("vlt-archive-*")}, QDir::Dirs)
                    .isEmpty());
    ASSERT_TRUE(weeklyPass(dir.path(), kFaultStart + 1000000));
    // The listing includes partials, so being equal to this single name also shows that the killed
    // pass's partial is gone.
    EXPECT_EQ(weeklyEntries(dir.path()), QStringList{QString::number(kFaultStart + 1000000) + ".vlt-backup"});
    EXPECT_TRUE(isObject(record(), "inspectedReceipt"));
}

TEST_F(LocalBackupFaultTest, KilledWhileReadingBackKeepsTheSavedReceiptOnly)
{
    ASSERT_EQ(runChild(QStringLiteral("readback"), kFaultStart), QStringLiteral("killed"));
    EXPECT_EQ(weeklyEntries(dir.path()), QStringList{QString::number(kFaultStart) + ".vlt-backup"});
    Json r = record();
    EXPECT_TRUE(isObject(r, "savedReceipt"));
    EXPECT_FALSE(isObject(r, "inspectedReceipt"));
    // The seven days are counted from lastArchive, so a pass killed before its check ended does
    // not put off the next backup.
    EXPECT_TRUE(r["lastArchive"].is_null());
    expectArchivesWhole();

    ASSERT_TRUE(weeklyPass(dir.path(), kFaultStart + 1000000));
    r = record();
    EXPECT_EQ(r["inspectedReceipt"]["name"], (QString::number(kFaultStart + 1000000) + ".vlt-backup").toStdString());
    EXPECT_EQ(weeklyEntries(dir.path()).size(), 2);
}

TEST_F(LocalBackupFaultTest, KilledWhileDeletingLosesOnlyTheArchiveBeingDeleted)
{
    // The fourth pass already deletes the first archive, so those at 1, 2 and 3 seconds after the
    // start remain.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(weeklyPass(dir.path(), kFaultStart + i * 1000000));
    // Retention keeps three: copy in two more old ones to delete.
    const QString kept = weeklyArchives(dir.path()) + QLatin1Char('/') + weeklyEntries(dir.path()).last();
    Json r = record();
    Json own = r["ownArchives"];
    for (int i = 1; i <= 2; ++i) {
        const QString name = QString::number(kFaultStart - i * 1000000) + ".vlt-backup";
        QFile::copy(kept, weeklyArchives(dir.path()) + QLatin1Char('/') + name);
        // As if this installation's own passes had saved them.
        Json entry = own.back();
        // Retention deletes archives listed in ownArchives, so the copies need entries too. The
        // other fields are taken over from the entry before; just the name changes.
        entry["name"] = name.toStdString();
        own.push_back(entry);
    }
    {
        const SettingsStore settings(std::make_shared<FileSecureStore>(weeklySettings(dir.path())));
        runTask(settings.setLibraryProtection(QStringLiteral("local-v1"), Json{{"ownArchives", own}}));
    }
    const QStringList before = weeklyEntries(dir.path());
    ASSERT_EQ(before.size(), 5);

    // This pass brings the folder to 6 files and keeps those at 9, 3 and 2 seconds, which leaves
    // three to delete; the child dies once it sees the first one gone.
    ASSERT_EQ(runChild(QStringLiteral("delete"), kFaultStart + 9000000), QStringLiteral("killed"));
    const QStringList after = weeklyEntries(dir.path());
    const QString newest = QString::number(kFaultStart + 9000000) + ".vlt-backup";
    EXPECT_TRUE(after.contains(newest));
    // The newest three stay; of the older ones at most the one being deleted went.
    int gone = 0;
    // Compared by name and not by count, since the new archive makes up for a deleted one: 5 files
    // before, 6 after the save, 5 after one deletion.
    for (const QString &name : before) {
        if (!after.contains(name))
            ++gone;
    }
    EXPECT_LE(gone, 1);
    for (const QString &name : after)
        EXPECT_FALSE(name.endsWith(QStringLiteral(".partial"))) << name.toStdString();
    EXPECT_TRUE(isObject(record(), "inspectedReceipt"));
    expectArchivesWhole();
}

} // namespace
