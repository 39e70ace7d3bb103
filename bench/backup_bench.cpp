// Full-backup archives over a 10,000-copy library with 200 MiB of covers.
// Targets, each a ratio within one run:
//  - export with its own verification within 1.5x of `zip -1` plus
//    `sha256sum` over the same files (BM_Export / BM_ZipAndSha256);
//  - restore within 2x of the export (BM_Restore / BM_Export; the restore's
//    own work apart from its safety export of the open library:
//    BM_RestoreWithAnEmptyLibraryOpen / BM_Export);
//  - inspection of hostile shapes adds under 768 MiB (peak_rss_added_mib);
//  - libraries where every copy has a cover of its own (10,000 and 100,000
//    copies, BM_ExportEveryCopyCovered): the backup keeps the catalogue and
//    the covers one archive holds, leaves out the rest, and says how many;
//  - a restore of an 80,000-copy archive with 2,000 covers within 3x of a
//    bare loop that inserts the archive's rows into the same schema, one
//    transaction per table, one prepared statement per table
//    (BM_Restore80k / BM_BareInsert80k; BM_Restore80kWithItselfOpen also
//    pays the safety export of an 80,000-copy library first, as a user
//    restoring over a library of that size does);
//  - a deflate bomb is refused within 0.5 s, a cancel lands within 100 ms,
//    and the interface thread never stalls over 50 ms during an export
//    (longest_tick_gap_ms).
#include "data/backup/backup_archive.h"
#include "data/backup/backup_service.h"
#include "data/backup/backup_snapshot.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/backup/crafted_zip.h"
#include "support/async.h"
#include "support/backup_library.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/crypto.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QProcess>
#include <QTimer>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>


using namespace veltrane;
using veltrane::test::runTask;

namespace {

using Library = bench::BackupLibrary;
using bench::writeFile;

Library &library()
{
    static Library instance;
    return instance;
}

// Records the longest gap between ticks of a 5 ms timer on this thread.
struct StallProbe {
    StallProbe()
    {
        clock.start();
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, clock.restart());
        });
        timer.start(5);
    }
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

void BM_Export(benchmark::State &state)
{
    Library &lib = library();
    int n = 0;
    qint64 longest = 0;
    for (auto _ : state) {
        const QString target = lib.dir.file(QStringLiteral("out/export-%1.vlt-backup").arg(n++));
        StallProbe probe;
        runTask(lib.service().exportScope(target, nullptr, {}));
        longest = std::max(longest, probe.longest);
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.counters["longest_tick_gap_ms"] = double(longest);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The yardstick: the same covers and records through zip -1 and sha256sum.
void BM_ZipAndSha256(benchmark::State &state)
{
    Library &lib = library();
    const QString records = lib.dir.file(QStringLiteral("records.json"));
    if (!QFile::exists(records)) {
        const BackupInspection inspection = runTask(lib.service().inspect(lib.archive(), nullptr, {}));
        (void)inspection;
        // Records of the same size as the archive's, for a like-for-like run.
        QProcess unzip;
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-o"), QStringLiteral("-q"), lib.archive(),
                                              QStringLiteral("records.json"), QStringLiteral("-d"), lib.dir.path()});
        unzip.waitForFinished(-1);
    }
    QStringList files = lib.coverFiles;
    files << records;
    for (auto _ : state) {
        const QString out = lib.dir.file(QStringLiteral("out/yardstick.zip"));
        QProcess zip;
        zip.start(QStringLiteral("zip"), QStringList{QStringLiteral("-1"), QStringLiteral("-q"), QStringLiteral("-j"), out} + files);
        zip.waitForFinished(-1);
        QProcess sum;
        sum.start(QStringLiteral("sha256sum"), files);
        sum.waitForFinished(-1);
        if (zip.exitCode() != 0 || sum.exitCode() != 0)
            state.SkipWithError("zip or sha256sum failed");
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ZipAndSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Restore(benchmark::State &state)
{
    Library &lib = library();
    for (auto _ : state) {
        const LibraryScope scope = runTask(lib.service().restoreRecovered(lib.archive(), nullptr, {}));
        state.PauseTiming();
        QDir(lib.store.directory(scope)).removeRecursively();
        QDir(lib.folder() + QStringLiteral("/backups")).removeRecursively();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same archive restored while an empty library is open: a restore first
// saves the open library, and that safety export is the open library's cost,
// not the archive's. BM_Restore less this is what that export took.
void BM_RestoreWithAnEmptyLibraryOpen(benchmark::State &state)
{
    Library &lib = library();
    test::TempDir dir;
    LibraryScopeStore store{dir.file(QStringLiteral("documents"))};
    QDir().mkpath(store.directory(LibraryScope::local()));
    QDir().mkpath(dir.file(QStringLiteral("tmp")));
    AppDatabase empty(store.directory(LibraryScope::local()) + QStringLiteral("/library.sqlite"));
    runTask(toTask(empty.run([](Connection &c) { c.execute("SELECT count(*) FROM books"); })));
    BackupService service(empty, LibraryScope::local(), store, dir.file(QStringLiteral("tmp")));
    for (auto _ : state) {
        const LibraryScope scope = runTask(service.restoreRecovered(lib.archive(), nullptr, {}));
        state.PauseTiming();
        QDir(store.directory(scope)).removeRecursively();
        QDir(store.directory(LibraryScope::local()) + QStringLiteral("/backups")).removeRecursively();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RestoreWithAnEmptyLibraryOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A library whose every copy has a small cover of its own (a JPEG
// signature and incompressible bytes), in a documents folder of its own.
struct CoveredLibrary {
    // `lean`: no extension records and no server shadows, so that the
    // catalogue of 100,000 copies stays within the records limit.
    CoveredLibrary(int copies, bool lean)
    {
        QDir().mkpath(folder() + QStringLiteral("/assets"));
        QDir().mkpath(dir.file(QStringLiteral("tmp")));
        QDir().mkpath(dir.file(QStringLiteral("out")));
        QByteArray bytes(4096, Qt::Uninitialized);
        for (int i = 1; i <= copies; ++i) {
            QRandomGenerator(std::uint32_t(i)).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            bytes[0] = char(0xFF);
            bytes[1] = char(0xD8);
            bytes[2] = char(0xFF);
            writeFile(folder() + QStringLiteral("/assets/%1.jpg").arg(i, 64, 10, QLatin1Char('0')), bytes);
        }
        db = std::make_unique<AppDatabase>(folder() + QStringLiteral("/library.sqlite"));
        runTask(toTask(db->run([](Connection &c, int n, bool thin) {
            test::LibraryProfile profile;
            profile.copies = n;
            if (thin) {
                profile.extensionPercent = 0;
                profile.shadowPercent = 0;
            }
            test::generateLibrary(c, profile);
            c.exec("UPDATE books SET local_cover_path = 'assets/' || printf('%064d', id) || '.jpg'");
        }, copies, lean)), std::chrono::minutes(10));
    }
    QString folder() const { return store.directory(LibraryScope::local()); }
    BackupService service() const { return BackupService(*db, LibraryScope::local(), store, dir.file(QStringLiteral("tmp"))); }

    test::TempDir dir;
    LibraryScopeStore store{dir.file(QStringLiteral("documents"))};
    std::unique_ptr<AppDatabase> db;
};

void BM_ExportEveryCopyCovered(benchmark::State &state)
{
    const int copies = int(state.range(0));
    CoveredLibrary lib(copies, state.range(1) != 0);
    int n = 0;
    BackupCoverOmissions left;
    qint64 bytes = 0;
    for (auto _ : state) {
        const QString target = lib.dir.file(QStringLiteral("out/export-%1.vlt-backup").arg(n++));
        try {
            const BackupExportResult result =
                runTask(lib.service().exportReporting(target, nullptr, {}), std::chrono::minutes(30));
            left = result.omissions;
        } catch (const std::exception &e) {
            // The catalogue itself can pass the records limit; say so.
            state.SkipWithError(e.what());
            break;
        }
        state.PauseTiming();
        bytes = QFileInfo(target).size();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.counters["covers_kept"] = double(copies - left.total());
    state.counters["covers_left_out"] = double(left.total());
    state.counters["archive_mib"] = double(bytes) / (1024.0 * 1024.0);
}
// {copies, lean}
BENCHMARK(BM_ExportEveryCopyCovered)
    ->Args({10'000, 0})
    ->Args({12'000, 0})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 80,000 generated copies and 2,000 covers of 64 KiB, in a documents folder
// of its own; its archive is made once. The copies have no extension
// records, no server copies, no descriptions and no notes: with any of them,
// 80,000 generated copies pass what one archive holds
// (BM_LargestLibraryThatFits).
struct LargeLibrary {
    static constexpr int copies = 80'000;
    static constexpr int covers = 2'000;

    LargeLibrary()
    {
        QDir().mkpath(folder() + QStringLiteral("/assets"));
        QDir().mkpath(dir.file(QStringLiteral("tmp")));
        QStringList references;
        for (int i = 0; i < covers; ++i) {
            QByteArray bytes(64 * 1024, Qt::Uninitialized);
            QRandomGenerator(std::uint32_t(i + 11)).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            bytes.replace(0, 3, QByteArray("\xFF\xD8\xFF", 3));
            const QString reference = QStringLiteral("assets/") + sha256Hex(bytes) + QStringLiteral(".jpg");
            writeFile(folder() + QLatin1Char('/') + reference, bytes);
            references << reference;
        }
        db = std::make_unique<AppDatabase>(folder() + QStringLiteral("/library.sqlite"));
        runTask(toTask(db->transaction(
                    [](Connection &c, const QStringList &refs) {
                        test::LibraryProfile profile;
                        profile.copies = copies;
                        profile.extensionPercent = 0;
                        profile.shadowPercent = 0;
                        test::generateLibrary(c, profile);
                        c.execute("UPDATE books SET local_cover_path = NULL");
                        c.execute("UPDATE books SET description = NULL, notes = NULL");
                        // Every 40th copy has a cover.
                        for (int i = 0; i < refs.size(); ++i)
                            c.execute("UPDATE books SET local_cover_path = ? WHERE id = ?", refs[i], i * 40 + 1);
                    },
                    references)),
                std::chrono::minutes(10));
        archive = runTask(service().exportScope(dir.file(QStringLiteral("large.vlt-backup")), nullptr, {}),
                          std::chrono::minutes(10));
        inspection = inspectBackupArchive(archive, 7, BackupService::defaultBudget, {}, [] {}, false);
    }
    QString folder() const { return store.directory(LibraryScope::local()); }
    BackupService service() const { return BackupService(*db, LibraryScope::local(), store, dir.file(QStringLiteral("tmp"))); }

    test::TempDir dir;
    LibraryScopeStore store{dir.file(QStringLiteral("documents"))};
    std::unique_ptr<AppDatabase> db;
    QString archive;
    BackupInspection inspection;
};

LargeLibrary &largeLibrary()
{
    static LargeLibrary instance;
    return instance;
}

void restoreLarge(benchmark::State &state, bool itselfOpen)
{
    LargeLibrary &lib = largeLibrary();
    test::TempDir dir;
    LibraryScopeStore emptyStore{dir.file(QStringLiteral("documents"))};
    QDir().mkpath(emptyStore.directory(LibraryScope::local()));
    QDir().mkpath(dir.file(QStringLiteral("tmp")));
    AppDatabase empty(emptyStore.directory(LibraryScope::local()) + QStringLiteral("/library.sqlite"));
    runTask(toTask(empty.run([](Connection &c) { c.execute("SELECT count(*) FROM books"); })));
    const BackupService service = itselfOpen
        ? lib.service()
        : BackupService(empty, LibraryScope::local(), emptyStore, dir.file(QStringLiteral("tmp")));
    const LibraryScopeStore &store = itselfOpen ? lib.store : emptyStore;
    // Where the time goes: from the first report of a phase to the first
    // report of the next one (the last phase: to the end).
    std::map<QString, double> phaseMs;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        QString phase;
        double since = 0;
        const auto note = [&](const QString &next) {
            const double now = double(clock.nsecsElapsed()) / 1e6;
            if (!phase.isEmpty())
                phaseMs[phase] += (now - since) / double(state.max_iterations);
            phase = next;
            since = now;
        };
        // The phases in the order a restore reaches them; the safety
        // export's own phases count as one.
        static const std::vector<std::pair<QString, QString>> phases = {
            {QStringLiteral("Inspecting archive"), QStringLiteral("inspect")},
            {QStringLiteral("Capturing library"), QStringLiteral("safety export")},
            {QStringLiteral("Restoring library"), QStringLiteral("insert")},
            {QStringLiteral("Checking file checksum"), QStringLiteral("covers")},
        };
        std::size_t reached = 0;
        const auto progress = [&](const BackupProgress &p) {
            for (std::size_t j = phase.isEmpty() ? 0 : reached + 1; j < phases.size(); ++j)
                if (p.phase == phases[j].first) {
                    reached = j;
                    note(phases[j].second);
                    break;
                }
        };
        const LibraryScope scope =
            runTask(service.restoreRecovered(lib.archive, nullptr, progress), std::chrono::minutes(10));
        note({});
        state.PauseTiming();
        QDir(store.directory(scope)).removeRecursively();
        QDir(store.directory(LibraryScope::local()) + QStringLiteral("/backups")).removeRecursively();
        state.ResumeTiming();
    }
    state.counters["copies"] = double(lib.inspection.bookCount());
    state.counters["archive_mib"] = double(QFileInfo(lib.archive).size()) / (1024.0 * 1024.0);
    for (const auto &[name, ms] : phaseMs)
        state.counters[("ms_" + name.toLower().replace(QLatin1Char(' '), QLatin1Char('_'))).toStdString()] = ms;
}

void BM_Restore80k(benchmark::State &state) { restoreLarge(state, false); }
BENCHMARK(BM_Restore80k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Restore80kWithItselfOpen(benchmark::State &state) { restoreLarge(state, true); }
BENCHMARK(BM_Restore80kWithItselfOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The yardstick: the archive's rows (already parsed) into a new library file
// with the application's schema and PRAGMAs, each table in one transaction
// through one prepared INSERT, values bound as they stand.
void BM_BareInsert80k(benchmark::State &state)
{
    LargeLibrary &lib = largeLibrary();
    int n = 0;
    for (auto _ : state) {
        test::TempDir dir;
        auto db = std::make_unique<AppDatabase>(dir.file(QStringLiteral("library-%1.sqlite").arg(n++)));
        runTask(toTask(db->run([&lib](Connection &c) {
                    for (const BackupTable &table : lib.inspection.tables) {
                        if (table.rowCount() == 0)
                            continue;
                        c.exec("BEGIN");
                        std::string sql = "INSERT INTO \"" + table.name.toStdString() + "\" (";
                        const auto [first, firstEnd] = table.rowCells(0);
                        for (std::size_t i = first; i < firstEnd; ++i)
                            sql += (i > first ? ",\"" : "\"") + table.keys[table.cells[i].key] + '"';
                        sql += ") VALUES (";
                        for (std::size_t i = first; i < firstEnd; ++i)
                            sql += i > first ? ",?" : "?";
                        sql += ')';
                        sqlite3_stmt *stmt = nullptr;
                        sqlite3_prepare_v2(c.handle(), sql.c_str(), -1, &stmt, nullptr);
                        for (std::size_t row = 0; row < table.rowCount(); ++row) {
                            const auto [begin, end] = table.rowCells(row);
                            int index = 1;
                            for (std::size_t i = begin; i < end; ++i, ++index) {
                                const BackupCell &cell = table.cells[i];
                                switch (cell.kind) {
                                case BackupCell::integer: sqlite3_bind_int64(stmt, index, cell.i); break;
                                case BackupCell::real: sqlite3_bind_double(stmt, index, cell.d); break;
                                case BackupCell::text: {
                                    const std::string_view t = table.textOf(cell);
                                    sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
                                    break;
                                }
                                case BackupCell::null: sqlite3_bind_null(stmt, index); break;
                                }
                            }
                            sqlite3_step(stmt);
                            sqlite3_reset(stmt);
                        }
                        sqlite3_finalize(stmt);
                        c.exec("COMMIT");
                    }
                })),
                std::chrono::minutes(10));
        runTask(toTask(db->close()));
    }
}
BENCHMARK(BM_BareInsert80k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The largest library one archive holds, of realistic generated copies
// (the generator's default profile: descriptions, extension records; with
// its share of copies the server has sent, as in an account library, and
// with none, as in a local one). Measures the catalogue per copy on a sample, then generates the
// figure it gives and checks that it backs up, and that 5% more is refused
// with the library's size before any long work. `fits_copies` is the
// README's figure.
void BM_LargestLibraryThatFits(benchmark::State &state)
{
    const int shadows = int(state.range(0));
    const auto generated = [shadows](int copies) {
        auto lib = std::make_unique<CoveredLibrary>(0, false);
        runTask(toTask(lib->db->transaction([copies, shadows](Connection &c) {
                    test::LibraryProfile profile;
                    profile.copies = copies;
                    profile.shadowPercent = shadows;
                    test::generateLibrary(c, profile);
                })),
                std::chrono::minutes(10));
        return lib;
    };
    const auto measured = [](CoveredLibrary &lib) {
        return runTask(toTask(lib.db->transaction([](Connection &c) { return estimateRecordsBytes(c); })));
    };
    constexpr int sample = 20'000;
    auto small = generated(sample);
    const QString sampleArchive = small->dir.file(QStringLiteral("out/sample.vlt-backup"));
    runTask(small->service().exportScope(sampleArchive, nullptr, {}), std::chrono::minutes(10));
    const BackupInspection inspected = runTask(small->service().inspect(sampleArchive, nullptr, {}));
    const double written = double(inspected.entry(QStringLiteral("records.json"))->size);
    const double estimated = double(measured(*small));
    small.reset();
    const double perCopy = written / sample;
    // Rounded down to a thousand copies.
    const int fits = int(double(BackupLimits::entryBytes) / perCopy) / 1000 * 1000;
    double refusedAfterMs = 0;
    double fitsMib = 0;
    double measureMs = 0;
    for (auto _ : state) {
        {
            auto lib = generated(fits);
            const QString target = lib->dir.file(QStringLiteral("out/fits.vlt-backup"));
            runTask(lib->service().exportScope(target, nullptr, {}), std::chrono::minutes(10));
            QElapsedTimer clock;
            clock.start();
            fitsMib = double(measured(*lib)) / (1024.0 * 1024.0);
            measureMs = double(clock.nsecsElapsed()) / 1e6;
        }
        auto lib = generated(fits + fits / 20);
        QElapsedTimer clock;
        clock.start();
        try {
            runTask(lib->service().exportScope(lib->dir.file(QStringLiteral("out/over.vlt-backup")), nullptr, {}),
                    std::chrono::minutes(10));
            state.SkipWithError("5% more still fitted");
        } catch (const BackupTooLarge &) {
            refusedAfterMs = double(clock.nsecsElapsed()) / 1e6;
        }
    }
    state.counters["catalogue_bytes_per_copy"] = perCopy;
    state.counters["measure_over_written"] = estimated / written;
    state.counters["fits_copies"] = fits;
    state.counters["fits_catalogue_mib"] = fitsMib;
    state.counters["refused_after_ms"] = refusedAfterMs;
    // The measure every backup takes first, at the size that fits.
    state.counters["measure_ms"] = measureMs;
}
// {percent of copies with a server copy}
BENCHMARK(BM_LargestLibraryThatFits)->Arg(60)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Samples the resident size while `work` runs; returns the peak above the
// start.
template <typename Work>
double peakAddedMiB(Work work)
{
    const long base = residentBytes();
    std::atomic<bool> done{false};
    std::atomic<long> peak{base};
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak.load(), residentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    try {
        work();
    } catch (...) {
    }
    done = true;
    sampler.join();
    return double(peak.load() - base) / (1024.0 * 1024.0);
}

QByteArray storedZip(const std::vector<std::pair<QByteArray, QByteArray>> &entries)
{
    // Stored: the hostile shapes without deflating 64 MiB.
    std::vector<test::CraftEntry> crafted;
    for (const auto &[name, data] : entries) {
        test::CraftEntry entry(name, data);
        entry.method = 0;
        crafted.push_back(std::move(entry));
    }
    return test::craftZip(crafted);
}

QByteArray manifestFor(const std::vector<std::pair<QByteArray, QByteArray>> &entries, const QByteArray &counts,
                       const QByteArray &extra = {})
{
    QByteArray m = R"({"format":"vlt-backup","version":1,"schemaVersion":7,"counts":)" + counts + R"(,"entries":{)";
    bool first = true;
    for (const auto &[name, data] : entries) {
        m += (first ? "\"" : ",\"") + name + R"(":{"bytes":)" + QByteArray::number(data.size()) + R"(,"sha256":")"
            + sha256Hex(data).toLatin1() + "\"}";
        first = false;
    }
    return m + "}" + extra + "}";
}

// 64 MiB of records as millions of empty rows, and a manifest nested to the
// limit: validated in a streaming pass, rows kept compact.
void BM_InspectHostileShapes(benchmark::State &state)
{
    test::TempDir dir;
    QByteArray records = R"({"version":1,"tables":{"books":[],"sync_outbox":[)";
    const qsizetype room = BackupLimits::entryBytes - records.size() - 8;
    const qsizetype rows = room / 3;
    records.reserve(BackupLimits::entryBytes);
    for (qsizetype i = 0; i < rows; ++i)
        records += i ? ",{}" : "{}";
    records += "]}}";
    std::vector<std::pair<QByteArray, QByteArray>> entries = {{"records.json", records}};
    const QByteArray counts = R"({"books":0,"sync_outbox":)" + QByteArray::number(rows) + "}";
    QByteArray deep = ",\"x\":";
    for (int i = 0; i < BackupLimits::jsonDepth - 1; ++i)
        deep += '[';
    deep += QByteArray(BackupLimits::jsonDepth - 1, ']');
    entries.emplace_back("manifest.json", manifestFor(entries, counts, deep));
    const QString path = dir.file(QStringLiteral("hostile.vlt-backup"));
    writeFile(path, storedZip(entries));
    records.clear();
    entries.clear();
    double peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, peakAddedMiB([&] {
            const BackupInspection i = inspectBackupArchive(path, 7, BackupService::defaultBudget, {}, [] {}, false);
            if (std::int64_t(i.table(QStringLiteral("sync_outbox"))->rowCount()) != rows)
                state.SkipWithError("wrong row count");
        }));
    }
    state.counters["peak_rss_added_mib"] = peak;
}
BENCHMARK(BM_InspectHostileShapes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The largest archive a restore reads: every entry's bytes kept.
void BM_InspectLargestKeepingBytes(benchmark::State &state)
{
    Library &lib = library();
    double peak = 0;
    for (auto _ : state)
        peak = std::max(peak, peakAddedMiB([&] { inspectBackupArchive(lib.archive(), 7, BackupService::defaultBudget, {}, [] {}, true); }));
    state.counters["peak_rss_added_mib"] = peak;
}
BENCHMARK(BM_InspectLargestKeepingBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 64 MiB-declared entry that inflates far past what it declares.
void BM_RefuseBomb(benchmark::State &state)
{
    test::TempDir dir;
    // 64 MiB of zeros declared as 1 MiB.
    test::CraftEntry bomb{"records.json", QByteArray(BackupLimits::entryBytes, '\0')};
    bomb.declaredSize = 1 << 20;
    const QByteArray archive = test::craftZip({bomb});
    const QString path = dir.file(QStringLiteral("bomb.vlt-backup"));
    writeFile(path, archive);
    for (auto _ : state) {
        try {
            inspectBackupArchive(path, 7, BackupService::defaultBudget, {}, [] {}, false);
            state.SkipWithError("the bomb passed");
        } catch (const FormatError &) {
        }
    }
}
BENCHMARK(BM_RefuseBomb)->Unit(benchmark::kMillisecond)->UseRealTime();

// From cancel to the caller's failure, during an inspection.
void BM_CancelLatency(benchmark::State &state)
{
    Library &lib = library();
    double worst = 0;
    for (auto _ : state) {
        auto token = std::make_shared<BackupCancellation>();
        QElapsedTimer clock;
        int reports = 0;
        try {
            runTask(lib.service().inspect(lib.archive(), token, [&](const BackupProgress &) {
                if (++reports == 20) {
                    clock.start();
                    token->cancel();
                }
            }));
        } catch (const BackupCancelled &) {
        }
        worst = std::max(worst, double(clock.nsecsElapsed()) / 1e6);
    }
    state.counters["cancel_ms"] = worst;
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
