// The series screen's figures over a large library: 100,000 copies, of which
// 20,000 belong to 5,000 series (a few with a year as their top volume).
// Side by side: the bare series query, and the same query followed by the
// grouping and every card's figures (subtitle, gaps, tile labels). Target:
// the second within 1.5 times the first; the ratio is the "vsQuery" counter
// of the second benchmark. Both for the whole rows (watchSeriesBooks) and
// for the card fields the screen reads (SeriesCopies, its own index).
// The screen's model over the registry on the same library:
// - BM_ScreenFirstCards: from the model's creation on a registry just made,
//   its library open (the screen's first visit after a start), to its cards
//   published (target under 500 ms);
// - BM_ScreenCardWrite: a copy's reading status written through the
//   repository until its tile on the card reads it (target under 200 ms);
// - BM_ScreenWalkMemory: the resident size before and after reading every
//   card and every tile, to the end and back, as a scrolled list binds them
//   (target: flat).
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/books/book_repository.h"
#include "data/graph/stream_entry.h"
#include "data/series/series_copies.h"
#include "data/series/series_groups.h"
#include "features/series/series_screen_model.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/series_facet.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/bench_main.h"
#include "support/fake_screen_context.h"
#include "support/registry_fixture.h"
#include "support/resident_size.h"
#include "support/signal_wait.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;
constexpr int kSeries = 5'000;
constexpr int kSeriesCopies = 20'000;

// Exactly the share asked for: the generator's own series go, then every
// fifth copy joins one of 5,000 series, four volumes each; one series in
// fifty has a year for its last volume.
void noRemovedCopies(test::LibraryProfile &profile)
{
    profile.removedPercent = 0;
}

void shapeSeries(Connection &c)
{
    c.execute("UPDATE books SET series = NULL, series_index = NULL");
    c.execute("UPDATE books SET series = 'Series ' || ((id / 5) % ?1), "
              "series_index = CASE WHEN (id / 5) % 50 = 0 AND (id / 5) / ?1 = 3 THEN 1984 "
              "ELSE (id / 5) / ?1 + 1 END WHERE id % 5 = 0 AND id <= ?2",
              qint64(kSeries), qint64(kSeriesCopies * 5));
}

struct SeriesLibrary : bench::GeneratedLibrary {
    double queryNs = 0;
    double cardsQueryNs = 0;

    SeriesLibrary() : GeneratedLibrary(kCopies, noRemovedCopies, shapeSeries) {}
};

std::unique_ptr<SeriesLibrary> g_library;

SeriesLibrary &library()
{
    return bench::keptAcrossRuns(g_library);
}

QList<Book> readSeries(SeriesLibrary &lib)
{
    return runTask(toTask(lib.db->run([](Connection &c) { return BooksTable::seriesBooks(c); })));
}

QList<Book> readSeriesCards(SeriesLibrary &lib)
{
    return runTask(toTask(lib.db->run([](Connection &c) { return SeriesCopies::read(c); })));
}

// What the cards show, computed for every group.
qsizetype figures(const QList<SeriesGroup> &groups)
{
    qsizetype out = 0;
    for (const SeriesGroup &group : groups) {
        out += SeriesGroups::subtitle(group).size() + SeriesGroups::missingPills(group).size();
        for (const Book &copy : group.copies)
            out += SeriesGroups::tileLabel(copy).size();
    }
    return out;
}

void BM_SeriesQuery(benchmark::State &state)
{
    SeriesLibrary &lib = library();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QList<Book> books = readSeries(lib);
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (books.size() != kSeriesCopies)
            state.SkipWithError("not the 20,000 series copies");
        benchmark::DoNotOptimize(books);
    }
    lib.queryNs = total / double(state.iterations());
}
BENCHMARK(BM_SeriesQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeriesQueryAndGrouping(benchmark::State &state)
{
    SeriesLibrary &lib = library();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const QList<SeriesGroup> groups = SeriesGroups::group(readSeries(lib));
        benchmark::DoNotOptimize(figures(groups));
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (groups.size() != kSeries)
            state.SkipWithError("not the 5,000 series");
    }
    if (lib.queryNs > 0)
        state.counters["vsQuery"] = total / double(state.iterations()) / lib.queryNs;
}
BENCHMARK(BM_SeriesQueryAndGrouping)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeriesCardsQuery(benchmark::State &state)
{
    SeriesLibrary &lib = library();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QList<Book> books = readSeriesCards(lib);
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (books.size() != kSeriesCopies)
            state.SkipWithError("not the 20,000 series copies");
        benchmark::DoNotOptimize(books);
    }
    lib.cardsQueryNs = total / double(state.iterations());
}
BENCHMARK(BM_SeriesCardsQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeriesCardsQueryAndGrouping(benchmark::State &state)
{
    SeriesLibrary &lib = library();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const QList<SeriesGroup> groups = SeriesGroups::group(readSeriesCards(lib));
        benchmark::DoNotOptimize(figures(groups));
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (groups.size() != kSeries)
            state.SkipWithError("not the 5,000 series");
    }
    if (lib.cardsQueryNs > 0)
        state.counters["vsQuery"] = total / double(state.iterations()) / lib.cardsQueryNs;
}
BENCHMARK(BM_SeriesCardsQueryAndGrouping)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same library as the registry's local library, and the series screen's
// model on it (no first frame is reported, so no back-fill runs).
struct SeriesScreen {
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<SeriesScreenModel> model;

    SeriesScreen()
    {
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open");
        runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->transaction([](Connection &c) {
                    test::LibraryProfile profile;
                    profile.copies = kCopies;
                    noRemovedCopies(profile);
                    test::generateLibrary(c, profile);
                    shapeSeries(c);
                })),
                std::chrono::minutes(10));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }

    // The cards of the list as read now (not the previous list, which an
    // entry keeps offering while it reads again).
    bool showsAll() const
    {
        return model && fixture.registry->facet<SeriesFacet>().seriesBooksProvider()->state().isSettled() &&
               model->body() == QStringLiteral("cards") && model->cardCount() == kSeries;
    }

    // The registry made anew on the same documents folder, as after a
    // start: the series entry is not built until the screen reads it.
    void restart()
    {
        model.reset();
        context.reset();
        fixture.registry.reset();
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open again");
        // The user goes to the series once the library is open: the jobs of
        // the opening itself are behind us.
        runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->run([](Connection &) { return 0; })), std::chrono::minutes(1));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    }

    // A new model, until its cards are published.
    void open()
    {
        model = std::make_unique<SeriesScreenModel>();
        model->setContext(&context->context);
        bench::waitFor(model.get(), &SeriesScreenModel::booksChanged, [&] { return showsAll(); },
                       "the cards did not arrive", 60'000);
    }
};

std::unique_ptr<SeriesScreen> g_screen;

SeriesScreen &screen()
{
    return bench::keptAcrossRuns(g_screen);
}

// The first cards as the view's first delegates bind them.
void bindFirstCards(const SeriesCardsModel &cards)
{
    for (int row = 0; row < std::min(4, cards.rowCount()); ++row) {
        const QModelIndex at = cards.index(row);
        for (int role : cards.roleNames().keys())
            benchmark::DoNotOptimize(cards.data(at, role));
        const SeriesTilesModel *tiles = cards.tilesOf(row);
        for (int tile = 0; tile < tiles->rowCount(); ++tile)
            benchmark::DoNotOptimize(tiles->data(tiles->index(tile), SeriesTilesModel::LabelRole));
    }
}

void BM_ScreenFirstCards(benchmark::State &state)
{
    SeriesScreen &s = screen();
    for (auto _ : state) {
        state.PauseTiming();
        s.restart();
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        s.open();
        bindFirstCards(*s.model->cards());
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_ScreenFirstCards)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The tile of an owned copy on the shelf, in the middle of the list.
struct TileAt {
    int card = -1;
    int tile = -1;
};

TileAt ownedTile(const SeriesCardsModel &cards)
{
    for (int row = cards.rowCount() / 2; row < cards.rowCount(); ++row) {
        const QList<SeriesTile> &tiles = cards.tilesOf(row)->tiles();
        for (int i = 0; i < tiles.size(); ++i)
            if (tiles[i].label.endsWith(QStringLiteral(" \u00b7 Owned")))
                return {row, int(i)};
    }
    throw std::runtime_error("no owned copy on the shelf");
}

void BM_ScreenCardWrite(benchmark::State &state)
{
    SeriesScreen &s = screen();
    if (!s.showsAll())
        s.open();
    const TileAt at = ownedTile(*s.model->cards());
    const SeriesTile before = s.model->cards()->tilesOf(at.card)->tiles().at(at.tile);
    const std::shared_ptr<BookRepository> books = s.fixture.registry->facet<BooksFacet>().bookRepository();
    bool read = false;
    double writeNs = 0;
    for (auto _ : state) {
        read = !read;
        const QString expected = read ? before.label + QStringLiteral(" \u00b7 read") : before.label;
        const auto shown = [&] {
            const SeriesTilesModel *tiles = s.model->cards()->tilesOf(at.card);
            return tiles->rowCount() > at.tile &&
                   tiles->data(tiles->index(at.tile), SeriesTilesModel::LabelRole).toString() == expected;
        };
        QElapsedTimer clock;
        clock.start();
        runTask(books->setReadingStatus(before.bookId, read ? ReadingStatus::read : ReadingStatus::unread));
        writeNs += double(clock.nsecsElapsed());
        bench::waitFor(s.model.get(), &SeriesScreenModel::booksChanged, shown, "the card did not show the write",
                       60'000);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    // The repository's write alone; the rest is the list read again and the
    // cards brought up to date.
    state.counters["write_ms"] = benchmark::Counter(writeNs / 1e6, benchmark::Counter::kAvgIterations);
    // Back as it was, for the runs after this one.
    if (read)
        runTask(books->setReadingStatus(before.bookId, ReadingStatus::unread));
}
BENCHMARK(BM_ScreenCardWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Every role of one card and of each of its tiles, as its delegate binds them.
qsizetype bindCard(const SeriesCardsModel &cards, int row)
{
    qsizetype bytes = 0;
    const QModelIndex at = cards.index(row);
    bytes += cards.data(at, SeriesCardsModel::SeriesRole).toString().size();
    bytes += cards.data(at, SeriesCardsModel::SubtitleRole).toString().size();
    bytes += cards.data(at, SeriesCardsModel::WatchedRole).toBool();
    bytes += cards.data(at, SeriesCardsModel::PillsRole).toStringList().size();
    const auto *tiles = qobject_cast<const SeriesTilesModel *>(cards.data(at, SeriesCardsModel::TilesRole).value<QObject *>());
    for (int i = 0; tiles && i < tiles->rowCount(); ++i) {
        const QModelIndex tile = tiles->index(i);
        for (int role = SeriesTilesModel::BookIdRole; role <= SeriesTilesModel::LocalCoverPathRole; ++role)
            bytes += tiles->data(tile, role).toString().size();
    }
    return bytes;
}

void BM_ScreenWalkMemory(benchmark::State &state)
{
    SeriesScreen &s = screen();
    if (!s.showsAll())
        s.open();
    constexpr double kMb = 1024.0 * 1024.0;
    const SeriesCardsModel &cards = *s.model->cards();
    double before = 0;
    double atEnd = 0;
    double after = 0;
    for (auto _ : state) {
        before = bench::residentBytes();
        qsizetype bytes = 0;
        for (int row = 0; row < cards.rowCount(); ++row)
            bytes += bindCard(cards, row);
        atEnd = bench::residentBytes();
        for (int row = cards.rowCount() - 1; row >= 0; --row)
            bytes += bindCard(cards, row);
        after = bench::residentBytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["rss_before_MB"] = before / kMb;
    state.counters["rss_at_end_MB"] = atEnd / kMb;
    state.counters["rss_after_MB"] = after / kMb;
    state.counters["growth_MB"] = (after - before) / kMb;
}
BENCHMARK(BM_ScreenWalkMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

} // namespace
