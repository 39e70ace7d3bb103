// The notification inbox of a long-used account: 10,000 stored notifications.
// Targets (median): storing a server page of 100 notifications and reading
// one inbox page each stay under 20 ms.
#include "data/db/app_database.h"
#include "data/feeds/native_feed_service.h"
#include "data/feeds/notification_service.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kStored = 10'000;
constexpr int kPage = 100;

// A record the size the server sends: a price update or a series update.
Json record(int i, qint64 revision)
{
    Json payload = {{"title", "Book number " + std::to_string(i)},
                    {"message", "The price fell to 12.50 USD at one of the shops you follow."},
                    {"series", "A Series Of Moderate Name Length"},
                    {"source", "shop.example.org"},
                    {"candidate", {{"publishedDate", "2024-03-05"}}}};
    return {{"id", "notification-" + std::to_string(i)},
            {"revision", revision},
            {"createdAt", 1'700'000'000'000 + i},
            {"type", i % 3 ? "price_drop" : "series_update"},
            {"bookUuid", "0b5c6f0e-4c4a-4f7e-9d7f-" + std::to_string(100000000000 + i)},
            {"payload", std::move(payload)}};
}

struct Inbox {
    veltrane::test::TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    NotificationService notifications{db};
    NativeFeedService feeds{db};
    qint64 revision = 1;
    int rotating = 0;

    Inbox()
    {
        for (int start = 0; start < kStored; start += kPage)
            runTask(notifications.persistPage(page(start, revision)));
        ++revision;
        // A third of them read, as in an inbox that is looked at now and then.
        runTask(toTask(db->transaction([](Connection &c) {
            for (int i = 0; i < kStored; i += 3)
                NotificationService::markRead(c, QString::fromStdString("notification-" + std::to_string(i)),
                                              1'750'000'000'000);
        })));
    }

    static Json page(int start, qint64 revision)
    {
        Json list = Json::array();
        for (int i = start; i < start + kPage; ++i)
            list.push_back(record(i, revision));
        return {{"notifications", std::move(list)}, {"nextCursor", revision}};
    }
};

Inbox &inbox()
{
    static Inbox instance;
    return instance;
}

// 100 newer revisions of stored notifications (each read back for its read
// time, then replaced); the inbox stays at 10,000.
void BM_PersistNewerRevisions(benchmark::State &state)
{
    Inbox &box = inbox();
    for (auto _ : state) {
        state.PauseTiming();
        const Json page = Inbox::page(box.rotating, ++box.revision);
        box.rotating = (box.rotating + kPage) % kStored;
        state.ResumeTiming();
        runTask(box.notifications.persistPage(page));
    }
}
BENCHMARK(BM_PersistNewerRevisions)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)
    ->ReportAggregatesOnly(true);

// 100 notifications the inbox has not seen, removed again after each run
// so the inbox stays at 10,000.
void BM_PersistNewNotifications(benchmark::State &state)
{
    Inbox &box = inbox();
    for (auto _ : state) {
        state.PauseTiming();
        const Json page = Inbox::page(kStored, ++box.revision);
        state.ResumeTiming();
        runTask(box.notifications.persistPage(page));
        state.PauseTiming();
        runTask(toTask(box.db->run([](Connection &c) {
            c.execute("DELETE FROM notification_inbox WHERE revision = (SELECT max(revision) FROM notification_inbox) "
                      "AND CAST(substr(id, 14) AS INTEGER) >= ?",
                      kStored);
        })));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PersistNewNotifications)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)
    ->ReportAggregatesOnly(true);

// One page of 50 with both counts; the argument is the page index (0, a
// middle one, the last one).
void BM_InboxPage(benchmark::State &state)
{
    Inbox &box = inbox();
    const int requested = int(state.range(0));
    for (auto _ : state) {
        const InboxPage page = runTask(toTask(box.feeds.inbox(requested)));
        if (page.items.size() != InboxPage::pageSize)
            state.SkipWithError("wrong page size");
        benchmark::DoNotOptimize(page.unread);
    }
}
BENCHMARK(BM_InboxPage)->Arg(0)->Arg(100)->Arg(199)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(7)->ReportAggregatesOnly(true);

} // namespace
