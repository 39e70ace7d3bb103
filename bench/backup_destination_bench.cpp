// The weekly backups into a chosen folder, over the 10,000-copy library with
// 200 MiB of covers. Targets, within one run:
//  - a forced pass with three archives already at the destination (save,
//    read-back, inspection, retention) within 3.5x of one export with its
//    verification (the "vsExport" counter of BM_ForcedPass);
//  - listing a library folder of 10,000 files under 200 ms;
//  - a cancel (the button's token, a library switch, a new folder chosen)
//    stops a pass within 100 ms (cancel_ms, the worst of the runs).
#include "data/backup/backup_destination.h"
#include "data/backup/backup_service.h"
#include "data/backup/local_backup_scheduler.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/backup_library.h"
#include "util/async.h"
#include "util/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr qint64 kStartMicros = 1'760'000'000'000'000LL;
constexpr qint64 kWeekMicros = 7LL * 86'400'000'000LL;

// The library, the settings with a folder chosen for it, and a clock that
// moves a week on for each pass.
struct Destination {
    bench::BackupLibrary lib;
    QString chosen = lib.dir.file(QStringLiteral("chosen"));
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    SettingsStore settings{secure};
    qint64 clockMicros = kStartMicros;
    double exportNs = 0;

    Destination()
    {
        QDir().mkpath(chosen);
        choose(chosen);
    }

    static QString id() { return QStringLiteral("local-v1"); }
    QString libraryFolder() const { return chosen + QStringLiteral("/Veltrane/local-v1"); }
    void choose(const QString &folder) { runTask(settings.chooseBackupDestination(id(), folder, folder)); }
    int archives() const { return int(QDir(libraryFolder()).entryList({QStringLiteral("*.vlt-backup")}, QDir::Files).size()); }

    LocalBackupScheduler scheduler{BackupDestination(), LocalBackupScheduler::retentionBudget,
                                   {[this] { return clockMicros; }, 50, lib.dir.file(QStringLiteral("tmp"))}};

    // A forced pass a week after the one before; the frame keeps the
    // service the pass works through.
    QCoro::Task<std::optional<Json>> pass(BackupToken token = nullptr, std::function<bool()> current = {},
                                          BackupProgressCallback onWork = {})
    {
        clockMicros += kWeekMicros;
        LocalBackupScheduler::RunOptions options;
        options.force = true;
        options.onWorkProgress = std::move(onWork);
        const BackupService service = lib.service();
        co_return co_await scheduler.run(service, settings, std::move(token), std::move(current), std::move(options));
    }

    // Brings the destination to exactly three archives: passes while there
    // are fewer, the oldest removed while there are more (retention reads
    // only as many archives as its budget allows, about two of this size, so
    // it deletes none itself).
    void keepThree()
    {
        while (archives() < LocalBackupScheduler::keptArchives)
            if (!runTask(pass(), std::chrono::minutes(5)))
                throw std::runtime_error("a pass saved nothing");
        QStringList names = QDir(libraryFolder()).entryList({QStringLiteral("*.vlt-backup")}, QDir::Files);
        std::sort(names.begin(), names.end(), BackupDestination::newerFirst);
        for (qsizetype i = LocalBackupScheduler::keptArchives; i < names.size(); ++i)
            QFile::remove(libraryFolder() + QLatin1Char('/') + names[i]);
    }
};

Destination &destination()
{
    static Destination instance;
    return instance;
}

void BM_ExportWithVerification(benchmark::State &state)
{
    Destination &d = destination();
    int n = 0;
    double total = 0;
    for (auto _ : state) {
        const QString target = d.lib.dir.file(QStringLiteral("out/export-%1.vlt-backup").arg(n++));
        QElapsedTimer clock;
        clock.start();
        runTask(d.lib.service().exportScope(target, nullptr, {}), std::chrono::minutes(5));
        total += double(clock.nsecsElapsed());
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    d.exportNs = total / double(state.iterations());
}
BENCHMARK(BM_ExportWithVerification)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Each pass starts with three archives at the destination.
void BM_ForcedPass(benchmark::State &state)
{
    Destination &d = destination();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.keepThree();
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        const std::optional<Json> receipt = runTask(d.pass(), std::chrono::minutes(5));
        total += double(clock.nsecsElapsed());
        if (!receipt)
            state.SkipWithError("the pass saved nothing");
    }
    if (d.exportNs > 0)
        state.counters["vsExport"] = total / double(state.iterations()) / d.exportNs;
}
BENCHMARK(BM_ForcedPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 10,000 empty archive-named files: every name checked and sorted.
void BM_List10000(benchmark::State &state)
{
    Destination &d = destination();
    const QString folder = d.lib.dir.file(QStringLiteral("crowded"));
    const QString libraryFolder = folder + QStringLiteral("/Veltrane/local-v1");
    QDir().mkpath(libraryFolder);
    for (int i = 0; i < BackupDestination::maxEntries; ++i)
        bench::writeFile(libraryFolder + QStringLiteral("/%1.vlt-backup").arg(kStartMicros + qint64(i) * 977), {});
    const BackupDestination access;
    for (auto _ : state) {
        const QStringList names = runTask(access.list(folder, Destination::id()));
        if (names.size() != BackupDestination::listLimit)
            state.SkipWithError("not the newest 32");
        benchmark::DoNotOptimize(names);
    }
    QDir(folder).removeRecursively();
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond)->UseRealTime();

enum class Cancel { button, librarySwitch, newFolder };

// From the cancel, at the 20th progress report of a pass, to the pass's end.
void BM_CancelPass(benchmark::State &state, Cancel how)
{
    Destination &d = destination();
    const QString elsewhere = d.lib.dir.file(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.keepThree();
        state.ResumeTiming();
        auto token = std::make_shared<BackupCancellation>();
        bool current = true;
        int reports = 0;
        QElapsedTimer clock;
        const auto onWork = [&](const BackupProgress &) {
            if (++reports != 20)
                return;
            clock.start();
            switch (how) {
            case Cancel::button:
                token->cancel();
                break;
            case Cancel::librarySwitch:
                current = false;
                break;
            case Cancel::newFolder:
                detach(d.settings.chooseBackupDestination(Destination::id(), elsewhere, elsewhere), {});
                break;
            }
        };
        std::optional<Json> receipt;
        try {
            receipt = runTask(d.pass(token, [&current] { return current; }, onWork), std::chrono::minutes(5));
        } catch (const BackupCancelled &) {
        }
        const double ms = clock.isValid() ? double(clock.nsecsElapsed()) / 1e6 : 0;
        if (!clock.isValid() || receipt)
            state.SkipWithError("the pass was not stopped");
        worst = std::max(worst, ms);
        state.PauseTiming();
        if (how == Cancel::newFolder)
            d.choose(d.chosen);
        state.ResumeTiming();
    }
    state.counters["cancel_ms"] = worst;
}
BENCHMARK_CAPTURE(BM_CancelPass, button, Cancel::button)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_CancelPass, library_switch, Cancel::librarySwitch)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_CancelPass, new_folder, Cancel::newFolder)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
