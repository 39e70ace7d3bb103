// The shelf right after a CSV import, in the real application view
// (offscreen), on a local library of 10,000 copies: the 20 MiB export of
// import_bench (about 70,000 rows) chosen on the import page with a
// scripted file picker, imported through the page and the registry's
// import service to its end, the page closed, then the first search for
// copies that the import brought, typed into the shelf's field.
// - search_ms: from the moment the search's debounce fired (the applied
//   search changed) until the frame that carries its page was swapped. The
//   page must be the search's: its total that of the same search worked out
//   directly from every copy.
// - page_ms: the same for a change to the next page, just before the
//   search on the same shelf; ratio: the median of search_ms/page_ms
//   (target: within 1.5).
// - rss_growth_mb: resident memory once that page is on screen against
//   before the import, with the shelf shown (target: under 10 MB). The
//   import page is opened and closed once before, so that its components
//   compiled by the engine are not counted as the import's.
// - stale_facts: copies whose shelf facts were still to be worked out when
//   the import had ended (what the first search would wait for).

#include "data/books/shelf_facts.h"
#include "data/books/shelf_query_service.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "features/import/import_preview_screen_model.h"
#include "features/shelf/shelf_screen_model.h"
#include "providers/library_facet.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/fake_file_picker.h"
#include "support/goodreads_export.h"
#include "support/frame_paint_probe.h"
#include "support/probed_app.h"
#include "support/resident_size.h"
#include "util/async.h"

#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "support/view_main.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopies = 10'000;
// A title of the export (and those numbered 4242x): a few copies.
const QString kTerm = QStringLiteral("generated title 4242");

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::spinUntil;

// The application view on a documents folder whose local library holds
// the generated copies, covers pointed at a loopback port where nothing
// listens.
struct ImportView : test::SignedOutAppWindow {
    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    QPointer<ShelfScreenModel> shelfModel;
    // The home shell's navigation: the shell is hidden under a pushed page.
    QPointer<ScreenContext> context;
    bench::FramePaintProbe paint;

    void open()
    {
        const QString folder = QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/local-v1"));
        QDir().mkpath(folder);
        const QString file = QDir(folder).filePath(QStringLiteral("library.sqlite"));
        runTask(bench::writePlainLibrary(file, kCopies), std::chrono::minutes(5));
        {
            AppDatabase db(file);
            runTask(toTask(db.run([](Connection &c) {
                c.execute("UPDATE books SET cover_url = 'https://127.0.0.1:1/covers/' || id || '-L.jpg' "
                          "WHERE cover_url IS NOT NULL");
            })));
            runTask(toTask(db.close()));
        }
        fixture.configure = [p = picker](ProviderRegistry::Options &o) { o.filePicker = p; };
        if (!openAppWindow())
            throw std::runtime_error("the application view did not start");
        window->resize(1280, 900);
        paint.attach(window);
        if (!fixture.openOn(QStringLiteral("local-v1")) || !waitUntil([&] { return homeShell() != nullptr; }))
            throw std::runtime_error("the library did not open");
        if (!waitUntil([&] { return shelf() && shelf()->pageState() == ShelfScreenModel::Rows; },
                       std::chrono::seconds(60)))
            throw std::runtime_error("the shelf did not show its copies");
        shelfModel = shelf();
        context = homeShell()->context();
    }

    ShelfScreenModel *shelf() const { return screenOf<ShelfScreenModel>(QStringLiteral("shelf-page-library")); }
    ImportPreviewScreenModel *importPage() const
    {
        return screenOf<ImportPreviewScreenModel>(QStringLiteral("import-screen"));
    }

    // The library's jobs so far done, and the shelf's background work with
    // them (the facts refresh starts two seconds after a shelf's query).
    void settle()
    {
        test::settleWindow(window, std::chrono::milliseconds(ShelfFacts::kBackgroundDelayMs + 500));
        runTask(toTask(registry->facet<LibraryFacet>().database()->run([](Connection &) { return 0; })), std::chrono::minutes(5));
        test::settleWindow(window, std::chrono::milliseconds(300));
    }

    void pushImport()
    {
        context->push(QStringLiteral("/import"));
        if (!waitUntil([&] { return importPage() != nullptr && item(QStringLiteral("import-choose")); }))
            throw std::runtime_error("the import page did not open");
    }
    void popToShelf()
    {
        context->pop();
        if (!waitUntil([&] { return importPage() == nullptr && shelf() == shelfModel.data(); }))
            throw std::runtime_error("the shelf did not come back");
    }

    // Copies whose shelf facts are stale.
    qint64 staleFacts()
    {
        return runTask(toTask(registry->facet<LibraryFacet>().database()->run([](Connection &c) {
            return c.queryInt64("SELECT COUNT(*) FROM book_shelf_facts WHERE stale=1").value_or(-1);
        })));
    }

    // The number of copies the shelf shows for `term`, worked out directly
    // from every copy.
    qint64 directTotal(const QString &term)
    {
        return runTask(toTask(registry->facet<LibraryFacet>().database()->run(
            [](Connection &c, const QString &text) {
                const auto statements =
                    ShelfQueryService::build(ShelfQuery({.search = text}), ShelfQueryService::Evaluation::direct);
                return ShelfQueryService::page(c, statements, QDateTime::currentMSecsSinceEpoch()).total();
            },
            term)));
    }

    // The search typed; the milliseconds from its applied search to the
    // swap of the frame carrying its page, and that page's total.
    std::pair<double, qint64> searchOnce(const QString &term)
    {
        ShelfScreenModel *model = shelfModel.data();
        return changeOnce([=] { return model->searchText() == term; }, [=] { model->setSearchFieldText(term); });
    }
    // The next page asked for, timed as a search is.
    double pageChangeOnce()
    {
        ShelfScreenModel *model = shelfModel.data();
        const qint64 target = model->offset() + ShelfQueryService::kPageRows;
        return changeOnce([=] { return model->offset() == target; }, [=] { model->nextPage(); }).first;
    }
    void firstPage()
    {
        ShelfScreenModel *model = shelfModel.data();
        model->returnToFirstPage();
        if (!waitUntil([&] { return model->offset() == 0 && model->pageState() == ShelfScreenModel::Rows; }))
            throw std::runtime_error("the shelf did not come back to its first page");
        test::settleWindow(window, std::chrono::milliseconds(300));
    }

    template <typename Applied, typename Act>
    std::pair<double, qint64> changeOnce(Applied applied, Act act)
    {
        ShelfScreenModel *model = shelfModel.data();
        const void *before = model->shownPage() ? model->shownPage()->books().constData() : nullptr;
        std::int64_t appliedUs = -1;
        bool pageArmed = false;
        paint.reset();
        const QMetaObject::Connection seen = QObject::connect(model, &ShelfScreenModel::viewChanged, model, [&] {
            if (appliedUs < 0 && applied())
                appliedUs = bench::monotonicUs();
            const auto &page = model->shownPage();
            if (appliedUs >= 0 && !pageArmed && model->pageState() != ShelfScreenModel::Loading && page &&
                page->books().constData() != before) {
                pageArmed = true;
                paint.arm();
                window->update();
            }
        });
        act();
        const bool painted = spinUntil([&] { return paint.painted(); });
        QObject::disconnect(seen);
        if (!painted || appliedUs < 0)
            throw std::runtime_error("the page was not painted");
        return {double(paint.paintedUs() - appliedUs) / 1000.0, model->total()};
    }
};

void BM_FirstSearchAfterImport(benchmark::State &state)
{
    std::vector<double> searches, pages, ratios, imports, growth;
    double staleAfter = 0, added = 0;
    try {
        const bench::GoodreadsExport &csv = bench::goodreadsExport();
        for (auto _ : state) {
            state.PauseTiming();
            auto view = std::make_unique<ImportView>();
            view->open();
            view->pushImport();
            view->settle();
            view->popToShelf();
            view->settle();
            const double rssBefore = bench::residentBytes();

            view->pushImport();
            ImportPreviewScreenModel *page = view->importPage();
            view->picker->answers.enqueue(csv.file);
            page->chooseFile();
            if (!waitUntil([&] { return page->hasPreview() && !page->busy() && !page->previewing(); },
                           std::chrono::minutes(5)))
                throw std::runtime_error("the export was not previewed");
            const auto importStart = Clock::now();
            page->startImport();
            if (!waitUntil([&] { return !page->busy() && !page->message().isEmpty(); }, std::chrono::minutes(20)))
                throw std::runtime_error("the import did not end");
            imports.push_back(millisSince(importStart));
            if (!page->message().startsWith(QStringLiteral("Added ")))
                throw std::runtime_error("the import failed: " + page->message().toStdString());
            added = double(page->progress()->added);
            staleAfter = double(view->staleFacts());
            view->popToShelf();
            // The wishlisted rows are not on this shelf.
            if (!waitUntil([&] { return view->shelfModel->total() > kCopies; }))
                throw std::runtime_error("the shelf did not show the imported copies");
            test::settleWindow(view->window, std::chrono::milliseconds(300));
            // A page change on the same shelf, then back to its first page.
            pages.push_back(view->pageChangeOnce());
            view->firstPage();

            state.ResumeTiming();
            const auto [ms, total] = view->searchOnce(kTerm);
            state.SetIterationTime(ms / 1e3);
            state.PauseTiming();
            searches.push_back(ms);
            ratios.push_back(ms / pages.back());
            test::settleWindow(view->window, std::chrono::milliseconds(500));
            growth.push_back((bench::residentBytes() - rssBefore) / (1024.0 * 1024.0));
            const qint64 expected = view->directTotal(kTerm);
            if (total != expected || expected == 0)
                throw std::runtime_error("the search showed " + std::to_string(total) + " copies, not " +
                                         std::to_string(expected));
            view.reset();
            test::settleEvents();
            state.ResumeTiming();
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["search_ms"] = bench::median(searches);
    state.counters["search_max_ms"] = bench::quantile(searches, 1.0);
    state.counters["page_ms"] = bench::median(pages);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["rss_growth_mb"] = bench::median(growth);
    state.counters["rss_growth_max_mb"] = bench::quantile(growth, 1.0);
    state.counters["import_s"] = bench::median(imports) / 1e3;
    state.counters["added"] = added;
    state.counters["stale_facts"] = staleAfter;
}
BENCHMARK(BM_FirstSearchAfterImport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    return bench::runViewBenchmarks(argc, argv, {}, bench::CoverWarnings::dropped);
}
