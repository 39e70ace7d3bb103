// Preparing a 40-megapixel JPEG for upload against a bare decode, scale and
// encode of the same picture with QImageReader, side by side in one run.
// Targets: prepareCover within 1.3x of the bare steps; resident memory grows
// by less than 300 MB while a cover is prepared (counter rss_growth_mb).
#include "data/sync/cover_sync_service.h"
#include "support/async.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kWidth = 8000;
constexpr int kHeight = 5000;

// A photo-like 40-megapixel JPEG: smooth gradients with fine grain.
const QByteArray &photo()
{
    static const QByteArray bytes = [] {
        QImage image(kWidth, kHeight, QImage::Format_RGB32);
        quint32 seed = 12345;
        for (int y = 0; y < kHeight; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < kWidth; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int grain = int(seed >> 28) - 8;
                line[x] = qRgb(std::clamp(x * 255 / kWidth + grain, 0, 255),
                               std::clamp(y * 255 / kHeight + grain, 0, 255),
                               std::clamp(((x + y) / 40) % 255 + grain, 0, 255));
            }
        }
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 90);
        return out;
    }();
    return bytes;
}

// Kilobytes from a line of /proc/self/status ("VmRSS", "VmHWM").
qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// Resets the peak resident size to the current one.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QByteArray bareDecodeScaleEncode(const QByteArray &bytes)
{
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setAllocationLimit(256);
    const QImage image = reader.read();
    const QImage scaled = image.scaled(1600, 1000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    scaled.save(&buffer, "JPEG", 85);
    return out;
}

void BM_BareDecodeScaleEncode(benchmark::State &state)
{
    const QByteArray &bytes = photo();
    qint64 size = 0;
    for (auto _ : state)
        size = bareDecodeScaleEncode(bytes).size();
    state.counters["jpeg_kb"] = double(size) / 1024;
}

void BM_PrepareCover(benchmark::State &state)
{
    const QByteArray &bytes = photo();
    qint64 size = 0;
    qint64 growthKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        const qint64 before = statusKb("VmRSS");
        state.ResumeTiming();
        size = CoverSyncService::prepareCover(bytes).size();
        growthKb = std::max(growthKb, statusKb("VmHWM") - before);
    }
    state.counters["jpeg_kb"] = double(size) / 1024;
    state.counters["rss_growth_mb"] = double(growthKb) / 1024;
}

// As the sync pass runs it: on a short-lived worker of its own.
void BM_PrepareCoverOnWorker(benchmark::State &state)
{
    const QByteArray &bytes = photo();
    qint64 growthKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        const qint64 before = statusKb("VmRSS");
        state.ResumeTiming();
        benchmark::DoNotOptimize(runTask(CoverSyncService::prepareOnWorker(bytes)).size());
        growthKb = std::max(growthKb, statusKb("VmHWM") - before);
    }
    state.counters["rss_growth_mb"] = double(growthKb) / 1024;
}

} // namespace

// Run with --benchmark_enable_random_interleaving=true so that a drift of the
// machine's speed touches both sides alike.
BENCHMARK(BM_BareDecodeScaleEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_PrepareCover)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_PrepareCoverOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
