// The book lookup against the loopback fake of its services. Targets:
//   - a cached outcome with 10,000 ISBNs cached: median under 50 µs;
//   - a lookup the fake answers at once: at most 1.3x the bare GET it makes
//     to the same fake (ratio counter, side by side in one benchmark);
//   - 100 concurrent lookups of one ISBN: one request pair, done within 1.1x
//     of a single lookup (ratio counter);
//   - a back-fill run over 100,000 copies without a series whose records are
//     all fresh: no request, under 1 s.
#include "data/db/app_database.h"
#include "data/lookup/book_lookup_service.h"
#include "data/lookup/enrichment_service.h"
#include "support/bench_main.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace veltrane;
using namespace std::chrono_literals;
using veltrane::test::FakeLookupServer;
using veltrane::test::HttpReply;
using veltrane::test::runTask;

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct FreshLibrary;

// What the benchmarks share, made on first use and dropped by main while
// the application object still lives (clients and servers need it).
struct Shared {
    FakeLookupServer fake;
    std::shared_ptr<BookLookupService> cached;
    QList<QString> cachedIsbns;
    std::unique_ptr<FreshLibrary> library;
    ~Shared();
};
std::unique_ptr<Shared> g_shared;

Shared &sharedState()
{
    return veltrane::bench::keptAcrossRuns(g_shared);
}

FakeLookupServer &fake()
{
    return sharedState().fake;
}

std::shared_ptr<BookLookupService> newService()
{
    return std::make_shared<BookLookupService>(QString(), fake().newClient(), fake().settings());
}

// Fresh ISBNs for each use, far from the ones other benchmarks take.
int nextSerial(int base)
{
    static int counter = 0;
    return base + counter++;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QCoro::Task<void> lookupCounting(std::shared_ptr<BookLookupService> service, QString isbn, int *done,
                                 QEventLoop *loop, int wanted)
{
    QCoro::Task<BookLookupOutcome> task = service->lookupOutcome(isbn);
    const BookLookupOutcome outcome = co_await std::move(task);
    if (outcome.status() == LookupStatus::found && ++*done == wanted)
        loop->quit();
}

// Runs the lookups of `isbns` all at once and waits for every one.
int lookupAll(const std::shared_ptr<BookLookupService> &service, const QList<QString> &isbns)
{
    int done = 0;
    QEventLoop loop;
    std::vector<QCoro::Task<void>> tasks;
    tasks.reserve(isbns.size());
    for (const QString &isbn : isbns)
        tasks.push_back(lookupCounting(service, isbn, &done, &loop, int(isbns.size())));
    if (done < isbns.size())
        loop.exec();
    return done;
}

void BM_CachedOutcome(benchmark::State &state)
{
    constexpr int kCached = 10'000;
    std::shared_ptr<BookLookupService> &service = sharedState().cached;
    QList<QString> &isbns = sharedState().cachedIsbns;
    if (!service) {
        service = newService();
        for (int i = 0; i < kCached; ++i) {
            isbns.append(FakeLookupServer::isbn13(1'000'000 + i));
            fake().found(isbns.back(), QStringLiteral("Book %1").arg(i));
        }
        if (lookupAll(service, isbns) != kCached) {
            state.SkipWithError("the cache was not filled");
            return;
        }
    }
    const int before = fake().requests();
    std::vector<double> micros;
    micros.reserve(size_t(state.max_iterations));
    int i = 0;
    for (auto _ : state) {
        const QString &isbn = isbns[(i++ * 7919) % kCached];
        const auto start = Clock::now();
        const BookLookupOutcome outcome = runTask(service->lookupOutcome(isbn));
        micros.push_back(microsSince(start));
        benchmark::DoNotOptimize(outcome);
    }
    if (fake().requests() != before)
        state.SkipWithError("a cached lookup made a request");
    state.counters["median_us"] = median(std::move(micros));
}
BENCHMARK(BM_CachedOutcome)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One bare GET of the by-ISBN path and one lookup of another ISBN (Google
// has both), side by side, their order alternating so that neither always
// follows the other: both see the same server and machine state. Medians,
// since the machine is shared.
void BM_LookupAgainstBareGet(benchmark::State &state)
{
    const std::shared_ptr<BookLookupService> service = newService();
    const std::unique_ptr<QNetworkAccessManager> bare(fake().newClient());
    std::vector<double> bareMicros;
    std::vector<double> lookupMicros;
    const auto get = [&](const QString &isbn) {
        const auto start = Clock::now();
        QNetworkRequest request(fake().server().url(QStringLiteral("/books/v1/volumes")));
        QUrl url = request.url();
        url.setQuery(QStringLiteral("q=isbn:%1&projection=full").arg(isbn));
        request.setUrl(url);
        std::unique_ptr<QNetworkReply> reply(bare->get(request));
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        benchmark::DoNotOptimize(reply->readAll());
        bareMicros.push_back(microsSince(start));
    };
    const auto lookup = [&](const QString &isbn) {
        const auto start = Clock::now();
        const BookLookupOutcome outcome = runTask(service->lookupOutcome(isbn));
        lookupMicros.push_back(microsSince(start));
        if (outcome.status() != LookupStatus::found)
            state.SkipWithError("the lookup found nothing");
    };
    bool bareFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QString forGet = FakeLookupServer::isbn13(nextSerial(2'000'000));
        const QString forLookup = FakeLookupServer::isbn13(nextSerial(2'000'000));
        fake().found(forGet, QStringLiteral("Bare"));
        fake().found(forLookup, QStringLiteral("Looked up"));
        state.ResumeTiming();
        if (bareFirst) {
            get(forGet);
            lookup(forLookup);
        } else {
            lookup(forLookup);
            get(forGet);
        }
        bareFirst = !bareFirst;
    }
    state.counters["bare_us"] = median(bareMicros);
    state.counters["lookup_us"] = median(lookupMicros);
    state.counters["ratio"] = median(lookupMicros) / median(bareMicros);
}
BENCHMARK(BM_LookupAgainstBareGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// One lookup of a fresh ISBN (Google misses, Open Library finds: a request
// pair) and 100 concurrent lookups of another fresh ISBN, side by side in
// alternating order; medians.
void BM_HundredSharedLookups(benchmark::State &state)
{
    const std::shared_ptr<BookLookupService> service = newService();
    std::vector<double> singleMicros;
    std::vector<double> sharedMicros;
    const auto single = [&](const QString &isbn) {
        const auto start = Clock::now();
        lookupAll(service, {isbn});
        singleMicros.push_back(microsSince(start));
    };
    const auto hundred = [&](const QString &isbn) {
        const QList<QString> isbns(100, isbn);
        const auto start = Clock::now();
        const int done = lookupAll(service, isbns);
        sharedMicros.push_back(microsSince(start));
        if (done != 100 || fake().googleRequests(isbn) != 1 || fake().openLibraryRequests(isbn) != 1)
            state.SkipWithError("the lookups were not one shared request pair");
    };
    bool singleFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QString alone = FakeLookupServer::isbn13(nextSerial(3'000'000));
        const QString shared = FakeLookupServer::isbn13(nextSerial(3'000'000));
        fake().foundOnOpenLibrary(alone, FakeLookupServer::edition(alone, QStringLiteral("Alone")), false);
        fake().foundOnOpenLibrary(shared, FakeLookupServer::edition(shared, QStringLiteral("Shared")), false);
        state.ResumeTiming();
        if (singleFirst) {
            single(alone);
            hundred(shared);
        } else {
            hundred(shared);
            single(alone);
        }
        singleFirst = !singleFirst;
    }
    state.counters["single_us"] = median(singleMicros);
    state.counters["hundred_us"] = median(sharedMicros);
    state.counters["ratio"] = median(sharedMicros) / median(singleMicros);
}
BENCHMARK(BM_HundredSharedLookups)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

// 100,000 copies without a series, each with a fresh back-fill record.
struct FreshLibrary {
    static constexpr int kCopies = 100'000;
    FreshLibrary()
    {
        runTask(toTask(db->transaction([](Connection &c) {
            const QString record = QStringLiteral(R"({"status":"found","expiresAt":%1})")
                                       .arg(QDateTime::currentDateTimeUtc().addDays(7).toMSecsSinceEpoch());
            for (int i = 0; i < kCopies; ++i) {
                const QString isbn = FakeLookupServer::isbn13(4'000'000 + i);
                c.execute("INSERT INTO books (uuid, title, list, isbn) VALUES (?1, ?2, 0, ?3)",
                          QStringLiteral("%1").arg(i, 32, 16, QChar(u'0')), QStringLiteral("Book %1").arg(i), isbn);
                c.execute("INSERT INTO scope_sync_state(key, value) VALUES (?1, ?2)",
                          QStringLiteral("metadata:%1:v1").arg(isbn), record);
            }
        })));
    }
    veltrane::test::TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
};

Shared::~Shared() = default;

void BM_BackfillAllFresh(benchmark::State &state)
{
    std::unique_ptr<FreshLibrary> &made = sharedState().library;
    if (!made)
        made = std::make_unique<FreshLibrary>();
    FreshLibrary &library = *made;
    const std::shared_ptr<BookLookupService> service = newService();
    const int before = fake().requests();
    for (auto _ : state) {
        auto enrichment = std::make_shared<EnrichmentService>(library.db, service, [] { return true; });
        const int changed = runTask(enrichment->enrichMissingSeries(), std::chrono::minutes(5));
        if (changed != 0)
            state.SkipWithError("the back-fill changed copies");
    }
    if (fake().requests() != before)
        state.SkipWithError("the back-fill made requests");
}
BENCHMARK(BM_BackfillAllFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
