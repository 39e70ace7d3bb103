// Reads and writes of the settings store over the real sealed file. Target:
// a single-value read after the store has loaded stays under 1 ms (median).
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

// A store about the size a long-used installation reaches: a session, shelf
// views of several libraries, a full draft list and protection records.
void fill(SecureStore &store)
{
    QList<SecureStore::Change> changes;
    Json envelope = {{"version", 1}, {"token", "tok-0123456789abcdef0123456789abcdef"}, {"userId", 42},
                     {"email", "reader@example.org"}, {"apiBase", "https://books.example.org"}, {"generation", 3}};
    changes.append(SecureStore::Change{"sessionEnvelopeV1", dumpJsonQ(envelope)});
    changes.append(SecureStore::Change{"themeMode", "light"});
    changes.append(SecureStore::Change{"installationIdV1", "0b6a2f4e-8c1d-4e7a-9f3b-2d5c6e7f8a9b"});
    for (int i = 0; i < 10; ++i) {
        const QString id = QString::number(i).repeated(64).left(64);
        for (const char *list : {"library", "wishlist"}) {
            Json view = {{"sort", "titleAsc"}, {"statuses", {"read"}}, {"shelfName", "Hall"}, {"physicalLocation", ""},
                         {"tag", ""}, {"author", ""}, {"genre", ""}, {"unvalued", false}, {"noCover", false}, {"loaned", false}};
            changes.append(SecureStore::Change{QStringLiteral("shelfViewV1:%1:%2").arg(id, QLatin1String(list)), dumpJsonQ(view)});
        }
        changes.append(SecureStore::Change{"libraryProtectionV1:" + id,
                                           R"({"destination":"folder","enabled":true,"lastCreated":1712345678901})"});
    }
    changes.append(SecureStore::Change{"movementDraftsV1", QString(60000, u'd')});
    runTask(store.apply(changes));
}

struct Fixture {
    test::TempDir dir;
    std::shared_ptr<SealedFileStore> sealed;
    std::unique_ptr<SettingsStore> settings;

    Fixture()
    {
        {
            SealedFileStore writer(dir.path(), nullptr);
            fill(writer);
        }
        sealed = std::make_shared<SealedFileStore>(dir.path(), nullptr);
        settings = std::make_unique<SettingsStore>(sealed);
        runTask(settings->themeMode()); // loads and opens the file
    }
};

void BM_SingleValueReadAfterLoad(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state) {
        QString mode = runTask(f.settings->themeMode());
        benchmark::DoNotOptimize(mode);
    }
}
BENCHMARK(BM_SingleValueReadAfterLoad)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SessionReadAfterLoad(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state) {
        auto session = runTask(f.settings->session());
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_SessionReadAfterLoad)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Opening the sealed file: read, decrypt, decode (key from the key file).
void BM_FirstReadOpensTheFile(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state) {
        SettingsStore fresh(std::make_shared<SealedFileStore>(f.dir.path(), nullptr));
        QString mode = runTask(fresh.themeMode());
        benchmark::DoNotOptimize(mode);
    }
}
BENCHMARK(BM_FirstReadOpensTheFile)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// One single-value write: seal, temporary file, fsync, rename.
void BM_SingleValueWrite(benchmark::State &state)
{
    Fixture f;
    bool on = false;
    for (auto _ : state) {
        on = !on;
        runTask(f.settings->setScanSound(on));
    }
}
BENCHMARK(BM_SingleValueWrite)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace
