// The cover clean-up over a library folder of 20,000 cover files of which
// 19,000 are named by copies. Target: a sweep stays under 2 s.
#include "data/covers/cover_cleanup_service.h"
#include "data/db/app_database.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kFiles = 20'000;
constexpr int kReferenced = 19'000;

// The number becomes 64 zero-padded hex digits, so each index has its own name of fixed length:
// 255 gives 62 zeros and then "ff".
QString assetRef(int i)
{
    return QStringLiteral("assets/%1.jpg").arg(i, 64, 16, QChar(u'0'));
}

struct Library {
    Library()
    {
        QDir().mkpath(dir.file(QStringLiteral("assets")));
        for (int i = 0; i < kFiles; ++i)
            makeOldFile(i);
        // One transaction, so the 19,000 rows cost a single commit. Files 0 to 18,999 get a row;
        // 19,000 to 19,999 stay unreferenced.
        runTask(toTask(db.transaction([](Connection &c) {
            for (int i = 0; i < kReferenced; ++i)
                c.execute("INSERT INTO books (uuid, title, list, local_cover_path) VALUES (?1, 'Book', 0, ?2)",
                          QStringLiteral("%1").arg(i, 32, 16, QChar(u'0')), assetRef(i));
        })));
    }

    // Opening for writing truncates, so calling this for a file that still exists simply rewrites
    // it.
    void makeOldFile(int i)
    {
        QFile f(dir.file(assetRef(i)));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(256, 'x'));
        f.flush(); // else closing writes the bytes and the modification time again
        f.setFileTime(QDateTime::currentDateTime().addDays(-60), QFileDevice::FileModificationTime);
    }

    // Declaration order matters: the database opens inside the folder and the service uses the
    // database, and destruction runs in reverse.
    veltrane::test::TempDir dir;
    AppDatabase db{dir.file(QStringLiteral("library.sqlite"))};
    CoverCleanupService service{db, CoverAssetStore(dir.path())};
};

Library &library()
{
    static Library instance;
    return instance;
}

void BM_DryRun(benchmark::State &state)
{
    // Fetched before the loop, so building the library on first use is not timed.
    Library &lib = library();
    for (auto _ : state) {
        const CoverCleanupResult result = runTask(lib.service.sweep(true));
        // 20,000 - 19,000 = 1,000 on each pass, which holds only while a dry run leaves the files
        // in place.
        if (result.files != kFiles - kReferenced)
            state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_DryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// A real sweep deleting the 1,000 unreferenced files, made again between runs.
void BM_Sweep(benchmark::State &state)
{
    Library &lib = library();
    for (auto _ : state) {
        // Rewriting the files is kept off the clock.
        state.PauseTiming();
        for (int i = kReferenced; i < kFiles; ++i)
            lib.makeOldFile(i);
        state.ResumeTiming();
        const CoverCleanupResult result = runTask(lib.service.sweep(false));
        if (result.files != kFiles - kReferenced)
            state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
