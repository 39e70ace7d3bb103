// An import killed in the middle of a batch, in a child process: the batch
// is lost whole, and the same file with the same mapping goes on at the
// stored row, each valid row in the library once.

#include "data/imports/import_service.h"

#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>

using namespace veltrane;
using namespace veltrane::test;

namespace {

const char *kDirVariable = "VELTRANE_IMPORT_FAULT_DIR";
constexpr int kRows = 250;
const QString kVictim = QStringLiteral("Book 150"); // mid-way through the second batch

QString libraryFile(const QString &root) { return root + QStringLiteral("/library.sqlite"); }
QString csvFile(const QString &root) { return root + QStringLiteral("/export.csv"); }

ImportPreview previewOf(const QString &root)
{
    const QString csv = ImportService::readFile(csvFile(root));
    return ImportService::preview(csv, ImportService::suggestMapping(csv));
}

void dieNow(sqlite3_context *, int, sqlite3_value **) { std::raise(SIGKILL); }

// The child: imports the file and kills itself (SIGKILL, no clean-up) when
// the victim row is inserted, inside the batch's open transaction.
TEST(ImportFaultChild, Run)
{
    const QString root = qEnvironmentVariable(kDirVariable);
    if (root.isEmpty())
        GTEST_SKIP() << "runs only as the child of the import fault test";
    AppDatabase db(libraryFile(root));
    runTask(toTask(db.run([](Connection &c) {
        sqlite3_create_function(c.handle(), "die_now", 0, SQLITE_UTF8, nullptr, &dieNow, nullptr, nullptr);
        c.exec(QStringLiteral("CREATE TEMP TRIGGER die AFTER INSERT ON books WHEN NEW.title='%1' "
                              "BEGIN SELECT die_now(); END")
                   .arg(kVictim)
                   .toStdString());
    })));
    const ImportService service(std::make_shared<BookRepository>(db));
    runTask(service.importPreview(previewOf(root), {}, {}));
    std::printf("finished\n");
    std::fflush(stdout);
}

TEST(ImportFault, KilledMidBatchTheSameFileGoesOnAtTheStoredRow)
{
    TempDir dir;
    {
        QString csv = QStringLiteral("Title,ISBN\r\n");
        for (int i = 0; i < kRows; ++i)
            csv += QStringLiteral("Book %1,\r\n").arg(i);
        QFile f(csvFile(dir.path()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(csv.toUtf8());
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kDirVariable, dir.path());
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ImportFaultChild.Run"});
    ASSERT_TRUE(child.waitForFinished(120000));
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAllStandardOutput().toStdString();

    AppDatabase db(libraryFile(dir.path()));
    const ImportPreview preview = previewOf(dir.path());
    auto countOf = [&](const char *sql) {
        return runTask(toTask(db.run([sql](Connection &c) { return c.queryInt64(sql).value_or(-1); })));
    };
    // The first batch stands, with its resume record; nothing of the second.
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM books"), 100);
    EXPECT_EQ(countOf("SELECT next_row FROM import_jobs"), 100);

    const ImportService service(std::make_shared<BookRepository>(db));
    std::vector<qint64> starts;
    const ImportResult result = runTask(service.importPreview(
        preview, [&](const ImportProgress &p) { starts.push_back(p.nextRow); }, {}));
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), 100);
    EXPECT_EQ(result, (ImportResult{kRows, 0, 0, false}));
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM books"), kRows);
    EXPECT_EQ(countOf("SELECT COUNT(DISTINCT title) FROM books"), kRows);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM books WHERE title='Book 150'"), 1);
}

} // namespace
