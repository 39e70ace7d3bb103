// A mapping change on the import screen's model over a 20 MiB export of
// about 70,000 rows (the export of import_bench): from the changed
// drop-down to the new preview landed in the model, beside one bare decode
// of the same text (decodeCsv, every row kept), in turns in one run.
// Target: the preview's median within 3 times the decode's. While the
// preview is worked out a 5 ms timer runs on the interface thread; its
// longest gap is the longest stall of the screen (target: under 50 ms).
//
// The change flips the review column between "Notes" and "Ignore", so the
// turns alternate between a custom mapping (whose digest covers the text
// and the mapping) and the suggested one (the text's own digest).

#include "data/imports/csv_codec.h"
#include "data/imports/import_service.h"
#include "features/import/import_preview_screen_model.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/fake_file_picker.h"
#include "support/fake_screen_context.h"
#include "support/goodreads_export.h"
#include "support/probed_app.h"
#include "support/registry_fixture.h"
#include "support/signal_wait.h"
#include "support/tick_watch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace veltrane;

namespace {

using Clock = std::chrono::steady_clock;

// The review column of the export, which the suggested mapping ignores.
constexpr int kReviewColumn = 10;

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The screen's model on a registry's local library, the export chosen and
// previewed once.
struct PreviewPage {
    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<ImportPreviewScreenModel> model;
    QString text;
    int notesChoice = 0;

    PreviewPage()
    {
        fixture.configure = [p = picker](ProviderRegistry::Options &o) { o.filePicker = p; };
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open");
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model = std::make_unique<ImportPreviewScreenModel>();
        model->setContext(&context->context);
        const QStringList choices = model->choices();
        notesChoice = int(choices.indexOf(QStringLiteral("Notes")));
        picker->answers.enqueue(bench::goodreadsExport().file);
        model->chooseFile();
        bench::waitFor(
            model.get(), &ImportPreviewScreenModel::stateChanged,
            [this] { return model->hasPreview() && !model->busy() && !model->previewing(); },
            "the export was not previewed", 300'000);
        text = ImportService::readFile(bench::goodreadsExport().file);
    }

    // The review column mapped to Notes, or ignored again; the milliseconds
    // until the new preview is in the model.
    double changeMapping(bool toNotes)
    {
        const QString before = model->preview()->digest();
        const auto start = Clock::now();
        model->setColumnChoice(kReviewColumn, toNotes ? notesChoice : 0);
        if (!model->previewing())
            throw std::runtime_error("the mapping change started no preview");
        bench::waitFor(
            model.get(), &ImportPreviewScreenModel::stateChanged,
            [this] { return !model->previewing() && model->hasPreview(); }, "no new preview", 300'000);
        const double ms = millisSince(start);
        if (model->preview()->digest() == before)
            throw std::runtime_error("the preview did not change with the mapping");
        return ms;
    }

    // The service's preview of the present mapping, called on this thread.
    double directPreview() const
    {
        const auto start = Clock::now();
        const ImportPreview p = ImportService::preview(text, model->mapping());
        const double ms = millisSince(start);
        benchmark::DoNotOptimize(p.books().size());
        return ms;
    }

    // One decode of the whole text, every row kept, as the reader gives it.
    double bareDecode() const
    {
        const auto start = Clock::now();
        std::vector<QStringList> rows = decodeCsv(text);
        const double ms = millisSince(start);
        benchmark::DoNotOptimize(rows.data());
        if (rows.size() < 2)
            throw std::runtime_error("the decode found no rows");
        return ms;
    }
};

std::unique_ptr<PreviewPage> g_page;

void BM_MappingChangeAgainstBareDecode(benchmark::State &state)
{
    std::vector<double> previews, decodes, gaps, direct;
    try {
        PreviewPage &page = bench::keptAcrossRuns(g_page);
        bench::TickWatch watch(5);
        bool toNotes = page.model->mapping().count(kReviewColumn) == 0;
        bool previewFirst = false;
        for (auto _ : state) {
            previewFirst = !previewFirst;
            for (bool preview : {previewFirst, !previewFirst}) {
                if (preview) {
                    watch.start();
                    previews.push_back(page.changeMapping(toNotes));
                    watch.stop();
                    gaps.push_back(watch.longestGapMs());
                    toNotes = !toNotes;
                } else {
                    decodes.push_back(page.bareDecode());
                    direct.push_back(page.directPreview());
                }
            }
            state.SetIterationTime(previews.back() / 1e3);
        }
        state.counters["valid_rows"] = double(page.model->preview()->books().size());
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["preview_median_ms"] = bench::median(previews);
    state.counters["preview_max_ms"] = bench::quantile(previews, 1.0);
    state.counters["decode_median_ms"] = bench::median(decodes);
    // The same preview called directly on this thread, the screen left out.
    state.counters["service_preview_median_ms"] = bench::median(direct);
    state.counters["ratio"] = bench::median(decodes) > 0 ? bench::median(previews) / bench::median(decodes) : 0;
    state.counters["longest_gap_ms"] = *std::max_element(gaps.begin(), gaps.end());
    state.counters["gap_median_ms"] = bench::median(gaps);
    state.counters["file_mb"] = double(bench::goodreadsExport().bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MappingChangeAgainstBareDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

} // namespace
