// The inbox screen's page change over the registry: the model asked for
// another page until that page's rows (what the screen binds) are built, on
// an inbox of 10,000 notifications beside one of 100, in the same run.
// Target: a page change on the large inbox under 100 ms (median).
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/feeds/inbox_page.h"
#include "data/feeds/notification_service.h"
#include "features/inbox/inbox_screen_model.h"
#include "providers/library_facet.h"
#include "support/registry_fixture.h"
#include "support/bench_main.h"
#include "support/signal_wait.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "util/async.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace veltrane;

namespace {

// A registry on its own documents folder whose local library holds `stored`
// notifications (a third of them read), and the inbox screen's model on it.
struct InboxScreen {
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    InboxScreenModel model;
    int lastPage = 0;

    explicit InboxScreen(int stored)
    {
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open");
        std::shared_ptr<AppDatabase> db = fixture.registry->facet<LibraryFacet>().database();
        test::runTask(toTask(db->transaction([](Connection &c, int stored) {
            for (int start = 0; start < stored; start += 100) {
                Json list = Json::array();
                for (int i = start; i < std::min(stored, start + 100); ++i) {
                    Json record = {{"id", "notification-" + std::to_string(i)},
                                   {"revision", i + 1},
                                   {"createdAt", 1'700'000'000'000 + qint64(i) * 60'000},
                                   {"type", i % 3 ? "price_drop" : "series_update"},
                                   {"bookUuid", "0b5c6f0e-4c4a-4f7e-9d7f-" + std::to_string(100000000000 + i)},
                                   {"payload",
                                    {{"title", "Book number " + std::to_string(i)},
                                     {"message", "The price fell to 12.50 USD at one of the shops you follow."},
                                     {"series", "A Series Of Moderate Name Length"},
                                     {"source", "shop.example.org"},
                                     {"candidate", {{"publishedDate", "2024-03-05"}}}}}};
                    if (i % 3 == 0)
                        record["readAt"] = 1'750'000'000'000;
                    list.push_back(std::move(record));
                }
                NotificationService::persistPage(c, {{"notifications", std::move(list)}});
            }
        }, stored)));
        lastPage = InboxPage::lastPage(stored);
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model.setContext(&context->context);
        showPage(0);
    }

    bool shows(int page) const
    {
        return model.body() == QStringLiteral("items") && model.shownPage() == page;
    }

    // Asks for the page and returns once its rows are built.
    void showPage(int page)
    {
        model.setPage(page);
        bench::waitFor(&model, &InboxScreenModel::feedChanged, [&] { return shows(page); }, "the page did not arrive");
        benchmark::DoNotOptimize(model.rows());
        benchmark::DoNotOptimize(model.summary());
    }
};

std::unique_ptr<InboxScreen> g_large;
std::unique_ptr<InboxScreen> g_small;

// Pages visited in turn: the next one each time, back to the first after
// the last.
void pageChanges(benchmark::State &state, InboxScreen &screen)
{
    int page = 0;
    for (auto _ : state) {
        page = page >= screen.lastPage ? 0 : page + 1;
        QElapsedTimer clock;
        clock.start();
        screen.showPage(page);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}

void BM_PageChange_10000(benchmark::State &state)
{
    pageChanges(state, veltrane::bench::keptAcrossRuns(g_large, 10'000));
}
void BM_PageChange_100(benchmark::State &state)
{
    pageChanges(state, veltrane::bench::keptAcrossRuns(g_small, 100));
}
BENCHMARK(BM_PageChange_10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PageChange_100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
