// A backup or restore killed in each of its phases, and one that runs out of
// room, in a child process: nothing may stand under a final name unless it
// is complete, no half library may be listed, the open library's file stays
// byte for byte what it was, and the next start clears what was left.

#include "data/backup/backup_service.h"

#include "crafted_zip.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace veltrane;
using namespace veltrane::test;

namespace {

const char *kDirVariable = "VELTRANE_BACKUP_FAULT_DIR";

QString libraryFolder(const QString &root)
{
    return LibraryScopeStore(root + QStringLiteral("/documents")).directory(LibraryScope::local());
}

QString archivePath(const QString &root) { return root + QStringLiteral("/out/backup.vlt-backup"); }
QString restoreSource(const QString &root) { return root + QStringLiteral("/source.vlt-backup"); }

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The child: runs one operation and kills itself (SIGKILL, no clean-up) at
// the first progress report of the phase it was given, or runs it under a
// file-size limit that makes writes fail midway like a full disk.
TEST(BackupFaultChild, Run)
{
    const QString root = qEnvironmentVariable(kDirVariable);
    if (root.isEmpty())
        GTEST_SKIP() << "runs only as the child of the backup fault tests";
    const QString operation = qEnvironmentVariable("VELTRANE_BACKUP_FAULT_OPERATION");
    const QString phase = qEnvironmentVariable("VELTRANE_BACKUP_FAULT_PHASE");
    const qint64 sizeLimit = qEnvironmentVariable("VELTRANE_BACKUP_FAULT_FSIZE").toLongLong();
    if (sizeLimit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {rlim_t(sizeLimit), rlim_t(sizeLimit)};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    const LibraryScopeStore store(root + QStringLiteral("/documents"));
    AppDatabase db(libraryFolder(root) + QStringLiteral("/library.sqlite"));
    const BackupService service(db, LibraryScope::local(), store, root + QStringLiteral("/tmp"));
    const auto progress = [&](const BackupProgress &p) {
        if (!phase.isEmpty() && p.phase == phase)
            std::raise(SIGKILL);
    };
    try {
        if (operation == QLatin1String("export"))
            runTask(service.exportScope(archivePath(root), nullptr, progress));
        else
            runTask(service.restoreRecovered(restoreSource(root), nullptr, progress));
        std::printf("finished\n");
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", e.what());
    }
    std::fflush(stdout);
}

class BackupFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(libraryFolder(dir.path()) + QStringLiteral("/assets"));
        QDir().mkpath(dir.path() + QStringLiteral("/tmp"));
        QDir().mkpath(dir.path() + QStringLiteral("/out"));
        {
            AppDatabase db(libraryFolder(dir.path()) + QStringLiteral("/library.sqlite"));
            runTask(toTask(db.run([](Connection &c, const QString &folder) {
                for (int i = 0; i < 600; ++i) {
                    std::optional<QString> cover;
                    if (i < 3) {
                        // Incompressible, as pictures are.
                        QByteArray bytes(2 << 20, Qt::Uninitialized);
                        QRandomGenerator(std::uint32_t(i + 1)).fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                                                          bytes.size() / 4);
                        // A JPEG by its signature, as a cover file must be to go into a backup.
                        bytes.replace(0, 3, QByteArray("\xFF\xD8\xFF", 3));
                        cover = QStringLiteral("assets/") + sha256Of(bytes) + QStringLiteral(".jpg");
                        writeBytes(folder + QLatin1Char('/') + *cover, bytes);
                    }
                    c.execute("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (?, ?, 0, ?)",
                              QStringLiteral("uuid-%1").arg(i), QStringLiteral("Title %1").arg(i), cover);
                }
            }, libraryFolder(dir.path()))));
            runTask(toTask(db.close()));
        }
        // An archive to restore from, made by the real export.
        {
            AppDatabase db(libraryFolder(dir.path()) + QStringLiteral("/library.sqlite"));
            const BackupService service(db, LibraryScope::local(), store(), dir.path() + QStringLiteral("/tmp"));
            runTask(service.exportScope(restoreSource(dir.path()), nullptr, {}));
            runTask(toTask(db.close()));
        }
        libraryBefore = fileBytes(libraryFolder(dir.path()) + QStringLiteral("/library.sqlite"));
    }

    LibraryScopeStore store() const { return LibraryScopeStore(dir.path() + QStringLiteral("/documents")); }

    // Runs the child; true when it killed itself.
    QString runChild(const QString &operation, const QString &phase, qint64 sizeLimit = 0)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kDirVariable, dir.path());
        env.insert("VELTRANE_BACKUP_FAULT_OPERATION", operation);
        env.insert("VELTRANE_BACKUP_FAULT_PHASE", phase);
        env.insert("VELTRANE_BACKUP_FAULT_FSIZE", QString::number(sizeLimit));
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=BackupFaultChild.Run"});
        EXPECT_TRUE(child.waitForFinished(120000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        if (child.exitStatus() == QProcess::CrashExit)
            return QStringLiteral("killed");
        const qsizetype at = out.indexOf(QStringLiteral("failed: "));
        if (at >= 0)
            return out.mid(at, out.indexOf(u'\n', at) - at);
        return out.contains(QStringLiteral("finished")) ? QStringLiteral("finished") : out;
    }

    // What must hold after any fault, before and after the next start's sweep.
    void expectNothingHalfDone(const QString &what)
    {
        SCOPED_TRACE(what.toStdString());
        EXPECT_EQ(fileBytes(libraryFolder(dir.path()) + QStringLiteral("/library.sqlite")), libraryBefore);
        EXPECT_FALSE(QFileInfo::exists(archivePath(dir.path())));
        EXPECT_EQ(runTask(store().available()).size(), 1);
        BackupService::removeLeftovers(store(), dir.path() + QStringLiteral("/tmp"));
        for (const QString &path : filesUnder(dir.path())) {
            EXPECT_FALSE(path.endsWith(QStringLiteral(".partial")) || path.contains(QStringLiteral(".partial.snapshot"))
                         || path.contains(QStringLiteral(".staging")) || path.contains(QStringLiteral("vlt-worker-control-")))
                << path.toStdString();
        }
        // Only finished pre-restore archives may stay, and each is whole.
        for (const QString &path : filesUnder(libraryFolder(dir.path()) + QStringLiteral("/backups"))) {
            AppDatabase db(libraryFolder(dir.path()) + QStringLiteral("/library.sqlite"));
            const BackupService service(db, LibraryScope::local(), store(), dir.path() + QStringLiteral("/tmp"));
            EXPECT_NO_THROW(runTask(service.inspect(libraryFolder(dir.path()) + QStringLiteral("/backups/") + path,
                                                    nullptr, {})))
                << path.toStdString();
            runTask(toTask(db.close()));
        }
    }

    TempDir dir;
    QByteArray libraryBefore;
};

TEST_F(BackupFaultTest, ExportKilledInEachPhase)
{
    for (const QString &phase : {QStringLiteral("Capturing library"), QStringLiteral("Capturing books"),
                                 QStringLiteral("Reading cover assets"), QStringLiteral("Encoding archive"),
                                 QStringLiteral("Inspecting archive")}) {
        EXPECT_EQ(runChild(QStringLiteral("export"), phase), QStringLiteral("killed")) << phase.toStdString();
        expectNothingHalfDone(QStringLiteral("export killed at ") + phase);
    }
}

TEST_F(BackupFaultTest, RestoreKilledInEachPhase)
{
    for (const QString &phase : {QStringLiteral("Inspecting archive"), QStringLiteral("Encoding archive"),
                                 QStringLiteral("Restoring library"), QStringLiteral("Checking file checksum")}) {
        EXPECT_EQ(runChild(QStringLiteral("restore"), phase), QStringLiteral("killed")) << phase.toStdString();
        expectNothingHalfDone(QStringLiteral("restore killed at ") + phase);
    }
}

TEST_F(BackupFaultTest, FullDiskMidWriteFailsCleanly)
{
    // Files may grow to 3 MiB: the export's archive (over 6 MiB of covers)
    // fails midway, as does the restore's pre-restore archive.
    const QString exported = runChild(QStringLiteral("export"), QString(), 3 << 20);
    EXPECT_TRUE(exported.startsWith(QStringLiteral("failed: "))) << exported.toStdString();
    expectNothingHalfDone(QStringLiteral("export on a full disk"));
    const QString restored = runChild(QStringLiteral("restore"), QString(), 3 << 20);
    EXPECT_TRUE(restored.startsWith(QStringLiteral("failed: "))) << restored.toStdString();
    expectNothingHalfDone(QStringLiteral("restore on a full disk"));
}

} // namespace
