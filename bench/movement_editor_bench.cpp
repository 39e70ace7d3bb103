// Typing into the movement editor's notes: 300 characters at 30 ms a key,
// each change queueing one write of the whole draft list into the secure
// settings. Targets: every keystroke handled within one frame (16 ms, the
// worst key and the worst stall of the event loop between keys), and the
// last draft stored within 1 s of the last key. The same run with the
// settings in memory stands beside it (ratio counter), so the cost of the
// sealed file shows.
#include "data/books/book_repository.h"
#include "data/movements/movement_draft_store.h"
#include "features/movements/movement_editor.h"
#include "platform/secure_store.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_screen_context.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QCoreApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <memory>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeys = 300;
constexpr auto kKeyInterval = std::chrono::milliseconds(30);

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct TypingRun {
    double worstKeyMs = 0;
    double worstStallMs = 0;
    // The 99th percentile of the event loop's stalls: the machine's own
    // hiccups (other builds share it) show in the worst one only.
    double stallP99Ms = 0;
    double lastDraftMs = 0;
};

// Runs the event loop for `span`, measuring how late a 1 ms tick comes at
// worst: the longest time the interface thread was busy.
double pumpAndMeasureStall(std::chrono::milliseconds span, std::vector<double> &gaps)
{
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(1);
    tick.setTimerType(Qt::PreciseTimer);
    Clock::time_point last = Clock::now();
    double worst = 0;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const double gap = msSince(last);
        worst = std::max(worst, gap);
        gaps.push_back(gap);
        last = Clock::now();
    });
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    tick.start();
    loop.exec();
    return worst;
}

TypingRun typeNotes(bool sealed)
{
    test::RegistryFixture fixture;
    if (sealed) {
        const QString folder = fixture.docs.path();
        fixture.configure = [folder](ProviderRegistry::Options &options) {
            options.secureStore = std::make_shared<SealedFileStore>(folder, nullptr);
        };
    }
    ProviderRegistry &registry = fixture.make();
    if (!fixture.openOn(LibraryScope::local().id()))
        throw std::runtime_error("the library did not open");
    ManualBookEntry entry;
    entry.title = QStringLiteral("Dune");
    const qint64 id = runTask(registry.facet<BooksFacet>().bookRepository()->addManual(entry));
    const Book book = *runTask(registry.facet<BooksFacet>().bookRepository()->getById(id));

    test::FakeScreenContext screen(&registry);
    MovementEditor editor(&screen.context, book);
    editor.open();
    runTask(editor.draftLoadEnded());

    TypingRun run;
    QString notes;
    std::vector<double> gaps;
    Clock::time_point lastKey;
    for (int i = 0; i < kKeys; ++i) {
        notes.append(QChar(u'a' + i % 26));
        const Clock::time_point key = Clock::now();
        lastKey = key;
        editor.setNotes(notes);
        run.worstKeyMs = std::max(run.worstKeyMs, msSince(key));
        if (i + 1 == kKeys)
            break;
        const auto rest = kKeyInterval - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - key);
        run.worstStallMs =
            std::max(run.worstStallMs, pumpAndMeasureStall(std::max(rest, std::chrono::milliseconds(1)), gaps));
    }
    // The last key's write is the last in the editor's chain.
    runTask(editor.writesEnded());
    run.lastDraftMs = msSince(lastKey);
    std::sort(gaps.begin(), gaps.end());
    run.stallP99Ms = gaps.empty() ? 0 : gaps[std::size_t(double(gaps.size() - 1) * 0.99)];
    auto store = registry.facet<SettingsFacet>().movementDraftStoreProvider()->value();
    const MovementDraftHandle handle = runTask(store->open(LibraryScope::local(), book.uuid));
    const std::optional<MovementDraft> draft = runTask(handle.load());
    if (!draft || draft->notes != notes)
        throw std::runtime_error("the last draft was not stored");
    return run;
}

TypingRun g_inMemory;

void report(benchmark::State &state, const TypingRun &run)
{
    state.counters["worst_key_ms"] = run.worstKeyMs;
    state.counters["worst_stall_ms"] = run.worstStallMs;
    state.counters["stall_p99_ms"] = run.stallP99Ms;
    state.counters["last_draft_ms"] = run.lastDraftMs;
}

void BM_TypingNotesSettingsInMemory(benchmark::State &state)
{
    for (auto _ : state)
        g_inMemory = typeNotes(false);
    report(state, g_inMemory);
}
BENCHMARK(BM_TypingNotesSettingsInMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_TypingNotesSealedSettings(benchmark::State &state)
{
    TypingRun run;
    for (auto _ : state)
        run = typeNotes(true);
    report(state, run);
    state.counters["last_draft_vs_memory"] =
        g_inMemory.lastDraftMs > 0 ? run.lastDraftMs / g_inMemory.lastDraftMs : 0;
}
BENCHMARK(BM_TypingNotesSealedSettings)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

} // namespace
