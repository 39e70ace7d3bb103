// The shelf tracking feed over 100,000 copies and 50,000 movement events:
// the first, a middle and the last page of each mode (copies away, loans
// only, history), each through the feed service beside the same SQL
// statements run bare, in the same run. Targets: every page under 50 ms,
// within 1.3x of its statements bare (the "vsBare" counter of the feed's
// benchmark, from bare runs interleaved with the feed's). The screen's page
// change through its view-model over the registry is measured too, in
// history (BM_ScreenPageChange) and away mode (BM_ScreenPageChangeAway).
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/db/schema.h"
#include "data/feeds/native_feed_service.h"
#include "data/feeds/tracking_page.h"
#include "features/tracking/tracking_screen_model.h"
#include "providers/library_facet.h"
#include "support/async.h"
#include "support/bench_main.h"
#include "support/signal_wait.h"
#include "support/fake_screen_context.h"
#include "support/library_generator.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/json.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;
constexpr int kMovements = 50'000;

// Every copy away from the shelf has the event that took it away (an open
// loan for a loaned one); the rest of the events are returned loans spread
// over the shelf, as a long-used library collects them.
void fillLibrary(Connection &c)
{
    test::LibraryProfile profile;
    profile.copies = kCopies;
    test::generateLibrary(c, profile);
    static const char *const kTypes[] = {"", "loaned", "sold", "gifted", "donated", "lost"};
    const auto copies = c.queryList("SELECT uuid, ownership_state FROM books ORDER BY id",
                                    [](Statement &s) { return std::pair<QString, qint64>{s.text(0), s.int64(1)}; });
    int written = 0;
    const auto add = [&](const QString &uuid, const char *type, bool returned) {
        const qint64 at = 1'600'000'000'000LL + qint64(written) * 3'600'000LL;
        const QString eventId = QStringLiteral("event-%1").arg(written, 6, 10, QLatin1Char('0'));
        Json record{{"id", toStd(eventId)}, {"bookUuid", toStd(uuid)}, {"type", type},
                    {"destination", "A friend"}, {"eventAt", at}, {"eventDate", "2025-01-01"},
                    {"dueAt", nullptr}, {"dueDate", nullptr}, {"notes", ""}, {"amount", nullptr},
                    {"returnedAt", returned ? Json(at + 86'400'000LL) : Json(nullptr)}, {"revision", 0}};
        if (std::string(type) == "loaned") {
            record["dueAt"] = at + 1'209'600'000LL;
            record["dueDate"] = "2025-01-15";
        }
        c.execute("INSERT INTO book_movements(event_id, uuid, record) VALUES(?, ?, ?)", eventId, uuid,
                  dumpJson(record));
        ++written;
    };
    for (const auto &[uuid, state] : copies) {
        if (state > 0 && state < 6)
            add(uuid, kTypes[state], false);
    }
    for (std::size_t i = 0; written < kMovements; i = (i + 7) % copies.size())
        add(copies[i].first, "loaned", true);
}

struct Library {
    test::TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
    NativeFeedService feeds{db};

    Library() { runTask(toTask(db->transaction([](Connection &c) { fillLibrary(c); })), std::chrono::minutes(10)); }
};

std::unique_ptr<Library> g_library;
Library &library() { return bench::keptAcrossRuns(g_library); }

enum class Mode { away, loans, history };
enum class Where { first, middle, last };

TrackingKey keyFor(Library &lib, Mode mode, Where where)
{
    TrackingKey key{mode == Mode::history, mode == Mode::loans, 0};
    // Page past the end: the feed clamps it, and its page count tells the last.
    static std::map<int, int> lastPages;
    const int m = int(mode);
    if (!lastPages.count(m)) {
        key.page = 1 << 30;
        lastPages[m] = runTask(toTask(lib.feeds.tracking(key))).page;
    }
    key.page = where == Where::first ? 0 : where == Where::middle ? lastPages[m] / 2 : lastPages[m];
    return key;
}

// Reads every column of the current row, as the feed's row building does,
// without building anything.
std::size_t rowBytes(const Statement &s)
{
    std::size_t bytes = 0;
    for (int i = 0, columns = s.columnCount(); i < columns; ++i)
        bytes += s.type(i) == SqlType::text ? s.utf8(i).size() : std::size_t(s.int64(i));
    return bytes;
}

std::size_t drain(Statement &s)
{
    std::size_t bytes = 0;
    while (s.step())
        bytes += rowBytes(s);
    return bytes;
}

// The feed's statements for one page, bare: the counts, the page and each
// row's follow-up statement.
std::size_t barePage(Connection &c, const TrackingKey &key)
{
    return c.transaction([&] {
        const std::string condition = key.loansOnly ? Schema::trackingLoanedCondition : Schema::trackingAwayCondition;
        Statement away = c.query("SELECT count(*) AS n FROM books WHERE " + condition);
        Statement events = c.query("SELECT count(*) AS n FROM book_movements");
        std::size_t bytes = drain(away) + drain(events);
        const qint64 offset = qint64(key.page) * TrackingPage::pageSize;
        if (key.history) {
            Statement s = c.query("SELECT record FROM book_movements "
                                  "ORDER BY record ->> '$.eventAt' DESC, event_id LIMIT ? OFFSET ?",
                                  TrackingPage::pageSize, offset);
            while (s.step()) {
                const std::optional<Json> record = tryParseJson(s.utf8(0));
                Statement book = c.query("SELECT * FROM books WHERE uuid = ?",
                                         QString::fromStdString((*record)["bookUuid"].get<std::string>()));
                bytes += drain(book);
            }
            return bytes;
        }
        Statement s = c.query("SELECT * FROM books WHERE " + condition + " ORDER BY id LIMIT ? OFFSET ?",
                              TrackingPage::pageSize, offset);
        const int uuid = s.requireColumn("uuid");
        while (s.step()) {
            Statement loans = c.query("SELECT record FROM book_movements WHERE uuid = ? "
                                      "AND record ->> '$.type' = 'loaned' AND record ->> '$.returnedAt' IS NULL "
                                      "LIMIT 2",
                                      s.text(uuid));
            while (loans.step())
                bytes += tryParseJson(loans.utf8(0)) ? 1 : 0;
            bytes += rowBytes(s);
        }
        return bytes;
    });
}

double elapsedNs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

double barePageNs(Library &lib, const TrackingKey &key)
{
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(runTask(toTask(lib.db->run([key](Connection &c) { return barePage(c, key); }))));
    return elapsedNs(start);
}

void BM_TrackingBare(benchmark::State &state, Mode mode, Where where)
{
    Library &lib = library();
    const TrackingKey key = keyFor(lib, mode, where);
    for (auto _ : state)
        barePageNs(lib, key);
}

// vsBare: the feed's mean time over the bare statements' mean, from bare
// runs of the same page between the feed's runs, so a load that comes and
// goes on the shared machine weighs on both sides alike. A bare run follows
// whenever the bare side has had no more time than the feed so far: after
// every run where both are alike, now and then where the bare side is slow.
void BM_TrackingFeed(benchmark::State &state, Mode mode, Where where)
{
    Library &lib = library();
    const TrackingKey key = keyFor(lib, mode, where);
    double total = 0;
    double bare = 0;
    int bareRuns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const TrackingPage page = runTask(toTask(lib.feeds.tracking(key)));
        total += elapsedNs(start);
        if (page.page != key.page || page.rows.isEmpty())
            state.SkipWithError("not the page asked for");
        if (bare <= total) {
            state.PauseTiming();
            bare += barePageNs(lib, key);
            ++bareRuns;
            state.ResumeTiming();
        }
    }
    if (bare > 0 && state.iterations() > 0)
        state.counters["vsBare"] = (total / double(state.iterations())) / (bare / bareRuns);
}

#define TRACKING_PAIR(mode, where)                                                                         \
    BENCHMARK_CAPTURE(BM_TrackingBare, mode##_##where, Mode::mode, Where::where)->Unit(benchmark::kMillisecond) \
        ->UseRealTime();                                                                                   \
    BENCHMARK_CAPTURE(BM_TrackingFeed, mode##_##where, Mode::mode, Where::where)->Unit(benchmark::kMillisecond) \
        ->UseRealTime()

TRACKING_PAIR(away, first);
TRACKING_PAIR(away, middle);
TRACKING_PAIR(away, last);
TRACKING_PAIR(loans, first);
TRACKING_PAIR(loans, middle);
TRACKING_PAIR(loans, last);
TRACKING_PAIR(history, first);
TRACKING_PAIR(history, middle);
TRACKING_PAIR(history, last);

// The tracking screen's model over the registry on the same library: a page
// asked for until that page's rows are built.
struct TrackingScreen {
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    TrackingScreenModel model;

    TrackingScreen()
    {
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open");
        runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->transaction([](Connection &c) { fillLibrary(c); })),
                std::chrono::minutes(10));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        model.setContext(&context->context);
    }

    // The mode's first page shown; gives the mode's last page.
    int enter(bool history)
    {
        if (history)
            model.showHistory();
        else
            model.showAway();
        showPage(0);
        return TrackingPage::lastPage(model.total());
    }

    // The page of the mode asked for, not one the other mode left behind:
    // the totals of the two modes differ in this library.
    bool shows(int page) const
    {
        const std::optional<TrackingPage> shown = model.shown();
        return model.body() == QStringLiteral("loaded") && shown && shown->page == page &&
               shown->total == (model.history() ? shown->movementCount : shown->awayCount);
    }

    void showPage(int page)
    {
        model.setPage(page);
        bench::waitFor(&model, &TrackingScreenModel::feedChanged, [&] { return shows(page); }, "the page did not arrive");
        benchmark::DoNotOptimize(model.rowModel()->rowCount());
    }
};

std::unique_ptr<TrackingScreen> g_screen;

// The mode's pages in turn, through the middle to the last and back to the
// first.
void screenPageChanges(benchmark::State &state, bool history)
{
    TrackingScreen &screen = bench::keptAcrossRuns(g_screen);
    const int lastPage = screen.enter(history);
    const int step = std::max(1, lastPage / 7);
    int page = 0;
    for (auto _ : state) {
        page = page >= lastPage ? 0 : std::min(lastPage, page + step);
        QElapsedTimer clock;
        clock.start();
        screen.showPage(page);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}

void BM_ScreenPageChange(benchmark::State &state) { screenPageChanges(state, true); }
void BM_ScreenPageChangeAway(benchmark::State &state) { screenPageChanges(state, false); }
BENCHMARK(BM_ScreenPageChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);
BENCHMARK(BM_ScreenPageChangeAway)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);

} // namespace
