// The add and edit form: a keystroke in a form whose description holds
// 20,000 characters (the snapshot and the dirty state worked out again),
// target a median under 2 ms; and saving a new copy with a 1 MB cover photo
// (the duplicate check, the cover's commit and the insert) on a generated
// 100,000-copy library side by side with the same on an empty library,
// target under 50 ms and within 1.5x (ratio counter).
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "features/add/add_edit_book_screen.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/fake_cover_picker.h"
#include "support/fake_screen_context.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace veltrane;
using veltrane::bench::atBenchmarksEnd;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

constexpr int kCopies = 100'000;

using Clock = std::chrono::steady_clock;

QCoro::Task<void> makeFormLibrary(QString file, int copies)
{
    AppDatabase db(file);
    auto job = db.run([copies](Connection &c) {
        if (copies > 0) {
            test::LibraryProfile profile;
            profile.copies = copies;
            test::generateLibrary(c, profile);
        } else {
            c.execute("SELECT 1");
        }
    });
    co_await job;
    co_await db.close();
}

// A registry over a library of its own, with a scripted picker.
struct FormWorld {
    test::RegistryFixture fixture;
    std::shared_ptr<test::FakeCoverPicker> picker = std::make_shared<test::FakeCoverPicker>();
    std::unique_ptr<test::FakeScreenContext> context;

    explicit FormWorld(int copies)
    {
        const QString folder = QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/local-v1"));
        QDir().mkpath(folder);
        runTask(makeFormLibrary(QDir(folder).filePath(QStringLiteral("library.sqlite")), copies),
                std::chrono::minutes(10));
        fixture.configure = [this](ProviderRegistry::Options &options) { options.coverPicker = picker; };
        ProviderRegistry &registry = fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            qFatal("the library did not open");
        context = std::make_unique<test::FakeScreenContext>(&registry);
        // The first duplicate check may index older copies; not part of a save.
        runTask(registry.facet<BooksFacet>().bookRepository()->findDuplicate(QStringLiteral("9780441013593")), std::chrono::minutes(5));
    }
};

// A photo of about 1 MB, different each time so every commit stores anew.
QString onePhoto(const test::TempDir &dir, int serial)
{
    QImage image(600, 600, QImage::Format_RGB32);
    QRandomGenerator random(quint32(serial + 1));
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    const QString path = dir.file(QStringLiteral("photo-%1.png").arg(serial));
    image.save(path, "PNG", 9);
    return path;
}

// A valid ISBN-13 for a serial, far from the generator's.
QString formIsbn(int serial)
{
    const QString body = QStringLiteral("979%1").arg(serial, 9, 10, QLatin1Char('0'));
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += body.at(i).digitValue() * (i % 2 ? 3 : 1);
    return body + QString::number((10 - sum % 10) % 10);
}

double timedSave(FormWorld &world, const test::TempDir &photos, int serial)
{
    world.context->navigator.depth = 2;
    AddEditBookScreen form;
    form.setContext(&world.context->context);
    form.open(QStringLiteral("library"), formIsbn(serial), QVariant());
    form.setTitle(QStringLiteral("Measured copy %1").arg(serial));
    form.setAuthors(QStringLiteral("A. Writer"));
    world.picker->answers.enqueue(onePhoto(photos, serial));
    runTask(form._pickCover(CoverPickSource::gallery));
    if (!form.stagedDraft())
        qFatal("the photo was not staged");

    const Clock::time_point start = Clock::now();
    runTask(form._save(), std::chrono::minutes(1));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!form.leaving() || !form.errorText().isEmpty())
        qFatal("the save did not go through: %s", qPrintable(form.errorText()));
    return ms;
}

struct FormShared {
    std::unique_ptr<FormWorld> large;
    std::unique_ptr<FormWorld> empty;
    test::TempDir photos;
    int serial = 1;
};
std::unique_ptr<FormShared> g_form;

FormShared &formShared()
{
    if (!g_form) {
        g_form = std::make_unique<FormShared>();
        g_form->large = std::make_unique<FormWorld>(kCopies);
        g_form->empty = std::make_unique<FormWorld>(0);
        // Let go before the application object, which the shared main ends with.
        atBenchmarksEnd([] { g_form.reset(); });
    }
    return *g_form;
}

void BM_KeystrokeWith20000CharacterDescription(benchmark::State &state)
{
    FormShared &s = formShared();
    AddEditBookScreen form;
    form.setContext(&s.empty->context->context);
    form.open(QStringLiteral("library"), QVariant(), QVariant());
    QString description;
    for (int i = 0; description.size() < 20'000; ++i)
        description += QStringLiteral("A sentence of the long description, number %1. ").arg(i);
    description.truncate(20'000);
    form.setTitle(QStringLiteral("Dune"));
    form.setDescription(description);
    const QString typed = description + QLatin1Char('x');
    bool longer = false;
    for (auto _ : state) {
        // One character typed, or taken away again.
        longer = !longer;
        form.setDescription(longer ? typed : description);
        benchmark::DoNotOptimize(form.dirty());
    }
}
BENCHMARK(BM_KeystrokeWith20000CharacterDescription)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_SaveNewCopyWith1MbCover_LargeBesideEmptyLibrary(benchmark::State &state)
{
    FormShared &s = formShared();
    double large = 0;
    double empty = 0;
    for (auto _ : state) {
        const double onEmpty = timedSave(*s.empty, s.photos, s.serial++);
        const double onLarge = timedSave(*s.large, s.photos, s.serial++);
        state.SetIterationTime(onLarge / 1000.0);
        large += onLarge;
        empty += onEmpty;
    }
    const double n = double(state.iterations());
    state.counters["large_ms"] = large / n;
    state.counters["empty_ms"] = empty / n;
    state.counters["ratio"] = empty > 0 ? large / empty : 0;
}
BENCHMARK(BM_SaveNewCopyWith1MbCover_LargeBesideEmptyLibrary)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace
