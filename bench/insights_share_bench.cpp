// The Insights screen's Share over a 100,000-copy library: the screen's model
// on the registry, its summary shown, the Shelf Personality card laid out at
// a phone's column (388 px) and at the widest column (960 px). One press:
// from share() to the share request reaching the interface host (the sheet
// opening), with a 5 ms timer on the interface thread keeping the longest
// time between its ticks. Side by side in the same run: the same timer over
// an idle event loop for as long (the machine's own floor), and the press
// while the summary is being read again after a write (the database worker
// busy, its result presented on the interface thread meanwhile). The
// library's shelf facts are brought up to date first, in the shelf's own
// background chunks, as a used library has them.
// Targets: the sheet under 1 s; no gap of the interface thread over 50 ms.
// "render_ms" (the card painted at 3x, on the interface thread) and
// "encode_ms" (the PNG, on a worker) tell where the time goes.
#include "data/books/book_repository.h"
#include "data/books/shelf_facts.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/stats/insights_summary_service.h"
#include "features/stats/shelf_personality_card.h"
#include "features/stats/stats_screen_model.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "features/stats/stats_facet.h"
#include "util/errors.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/fake_ui_host.h"
#include "support/library_generator.h"
#include "support/registry_fixture.h"
#include "support/signal_wait.h"
#include "support/temp_dir.h"
#include "support/tick_watch.h"
#include "theme/app_theme.h"
#include "util/async.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QLocale>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace veltrane;
using veltrane::test::runTask;

namespace {

constexpr int kCopies = 100'000;
constexpr int kTickMs = 5;

// The host notes when the share request reaches it: the sheet opens there.
class RecordingHost : public test::FakeUiHost {
public:
    const QElapsedTimer *clock = nullptr;
    std::optional<qint64> sharedAtNs;
    std::function<void()> atShare;

    QCoro::Task<ShareOutcome> share(ShareRequest request) override
    {
        if (clock)
            sharedAtNs = clock->nsecsElapsed();
        if (atShare)
            atShare();
        return FakeUiHost::share(std::move(request));
    }
};

struct ShareScreen {
    test::RegistryFixture fixture;
    test::TempDir temp;
    RecordingHost host;
    test::FakeNavigator navigator;
    std::unique_ptr<ScreenContext> context;
    std::unique_ptr<StatsScreenModel> model;
    qint64 unreadCopy = 0; // an owned copy the reload benchmark marks read and back
    double lastPressMs = 100;
    double firstSummaryMs = 0; // the screen's first summary after the library was filled

    ShareScreen()
    {
        fixture.make();
        if (!fixture.openOn(QStringLiteral("local-v1")))
            throw std::runtime_error("the library did not open");
        runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->transaction([](Connection &c) {
                    test::LibraryProfile profile;
                    profile.copies = kCopies;
                    test::generateLibrary(c, profile);
                })),
                std::chrono::minutes(10));
        unreadCopy = runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->run([](Connection &c) {
            Statement row = c.query("SELECT id FROM books WHERE deleted = 0 AND list = 0 AND ownership_state = 0 "
                                    "AND status = 0 ORDER BY id LIMIT 1");
            return row.step() ? row.int64(0) : qint64(0);
        })));
        if (unreadCopy == 0)
            throw std::runtime_error("no unread copy on the shelf");
        // The stored shelf facts brought up to date in the shelf's background
        // chunks, as a used library has them: the screen's load then reads
        // them instead of refreshing the whole generated library at once.
        while (runTask(toTask(fixture.registry->facet<LibraryFacet>().database()->run(
                           [](Connection &c) { return ShelfFacts::refresh(c, ShelfFacts::kBackgroundChunk); })),
                       std::chrono::minutes(2))) {
        }
        context = std::make_unique<ScreenContext>(fixture.registry.get(), &host, &navigator);
        QElapsedTimer first;
        first.start();
        model = std::make_unique<StatsScreenModel>();
        model->setTemporaryBase(temp.path());
        model->setContext(context.get());
        try {
            bench::waitFor(model.get(), &StatsScreenModel::viewChanged,
                           [&] { return model->body() == QStringLiteral("list") && figure("books") > 0; },
                           "the summary did not arrive", 120'000);
        } catch (const std::runtime_error &) {
            const auto &state = fixture.registry->facet<StatsFacet>().insightsSummaryProvider()->state();
            throw std::runtime_error(
                ("the summary did not arrive: " + model->body() + " " +
                 (state.state() == AsyncState::failure ? errorText(state.error()) : QString()))
                    .toStdString());
        }
        firstSummaryMs = double(first.nsecsElapsed()) / 1e6;
    }

    qint64 figure(const char *key) const { return model->view().value(QString::fromLatin1(key)).toLongLong(); }

    // The card as the screen binds it from the view, at a column's width.
    void layOut(ShelfPersonalityCard &card, qreal width) const
    {
        const QVariantMap v = model->view();
        card.setTitle(v.value(QStringLiteral("personalityTitle")).toString());
        card.setLine(v.value(QStringLiteral("personalityLine")).toString());
        card.setBooks(v.value(QStringLiteral("books")).toLongLong());
        card.setRead(v.value(QStringLiteral("read")).toLongLong());
        card.setSeries(v.value(QStringLiteral("series")).toLongLong());
        card.setWidth(width);
        card.setHeight(card.contentHeight());
    }

    struct Press {
        double sheetMs = 0;
        double longestGapMs = 0;
        double medianGapMs = 0;
    };

    // One press of Share, until the model is done with it (the sheet has
    // opened) and `settled` holds; the timer watches the whole time.
    Press press(ShelfPersonalityCard &card, const std::function<bool()> &settled = [] { return true; })
    {
        const qsizetype before = host.shares.size();
        bench::TickWatch watch(kTickMs);
        QElapsedTimer clock;
        host.clock = &clock;
        host.sharedAtNs.reset();
        watch.start();
        clock.start();
        model->share(&card, QRectF(16, 120, card.width(), card.height() + 60));
        bench::waitFor(model.get(), &StatsScreenModel::sharingChanged, [&] { return !model->sharing(); },
                       "the share did not end", 60'000);
        if (!settled())
            bench::waitFor(model.get(), &StatsScreenModel::viewChanged, settled, "the summary did not follow",
                           60'000);
        watch.stop();
        host.clock = nullptr;
        if (host.shares.size() != before + 1 || !host.sharedAtNs || !host.snackBars.isEmpty())
            throw std::runtime_error("no share request reached the host");
        const QString file = host.shares.constLast().files.value(0);
        const QSize expected(int(std::round(card.width() * 3)), int(std::round(card.height() * 3)));
        if (QImageReader(file).size() != expected)
            throw std::runtime_error("the shared picture is not the card at 3x");
        Press out;
        out.sheetMs = double(*host.sharedAtNs) / 1e6;
        out.longestGapMs = watch.longestGapMs();
        out.medianGapMs = watch.gapQuantileMs(0.5);
        lastPressMs = double(clock.nsecsElapsed()) / 1e6;
        return out;
    }
};

std::unique_ptr<ShareScreen> g_screen;

ShareScreen &screen()
{
    if (!g_screen)
        g_screen = std::make_unique<ShareScreen>();
    return *g_screen;
}

// Where a press's time goes, once per benchmark: the card painted at 3x as
// the interface thread does it, and the PNG encoded as the worker does.
void whereTheTimeGoes(benchmark::State &state, const ShelfPersonalityCard &card)
{
    QElapsedTimer clock;
    clock.start();
    const QImage image = card.render(3.0);
    const double renderMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    state.counters["render_ms"] = renderMs;
    state.counters["encode_ms"] = double(clock.nsecsElapsed()) / 1e6;
    state.counters["png_kB"] = double(bytes.size()) / 1024.0;
    state.counters["picture_px"] = double(image.width()) * image.height();
}

void report(benchmark::State &state, const std::vector<ShareScreen::Press> &presses)
{
    double worstSheet = 0;
    double longest = 0;
    double median = 0;
    for (const ShareScreen::Press &p : presses) {
        worstSheet = std::max(worstSheet, p.sheetMs);
        longest = std::max(longest, p.longestGapMs);
        median = std::max(median, p.medianGapMs);
    }
    state.counters["sheet_max_ms"] = worstSheet;
    state.counters["longest_gap_ms"] = longest;
    state.counters["median_gap_ms"] = median;
}

void BM_SharePressToSheet(benchmark::State &state)
{
    ShareScreen &s = screen();
    ShelfPersonalityCard card;
    s.layOut(card, qreal(state.range(0)));
    std::vector<ShareScreen::Press> presses;
    for (auto _ : state) {
        presses.push_back(s.press(card));
        state.SetIterationTime(presses.back().sheetMs / 1e3);
    }
    report(state, presses);
    whereTheTimeGoes(state, card);
    state.counters["first_summary_ms"] = s.firstSummaryMs;
}
BENCHMARK(BM_SharePressToSheet)->Arg(388)->Arg(960)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The press while the summary of 100,000 copies is being read again: a copy
// is marked read (and back, in turn), and Share is pressed once that load
// has started on the database worker. The timer runs until both the sheet
// has opened and the new figures are shown; "overlapped" counts the presses
// whose sheet opened while the load still ran.
void BM_SharePressDuringSummaryReload(benchmark::State &state)
{
    ShareScreen &s = screen();
    ShelfPersonalityCard card;
    s.layOut(card, qreal(state.range(0)));
    const std::shared_ptr<BookRepository> books = s.fixture.registry->facet<BooksFacet>().bookRepository();
    InsightsSummaryWatch *watch = s.fixture.registry->facet<StatsFacet>().insightsSummaryProvider()->watch();
    if (!watch) {
        state.SkipWithError("the screen's feed has no watch");
        return;
    }
    int overlapped = 0;
    s.host.atShare = [&] { overlapped += watch->isBusy() ? 1 : 0; };
    std::vector<ShareScreen::Press> presses;
    bool read = false;
    for (auto _ : state) {
        state.PauseTiming();
        const qint64 readBefore = s.figure("read");
        read = !read;
        runTask(books->setReadingStatus(s.unreadCopy, read ? ReadingStatus::read : ReadingStatus::unread));
        const qint64 expected = readBefore + (read ? 1 : -1);
        if (!test::waitUntil([&] { return watch->isBusy(); }, std::chrono::seconds(10))) {
            state.SkipWithError("the write started no load");
            break;
        }
        state.ResumeTiming();
        presses.push_back(s.press(card, [&] { return s.figure("read") == expected; }));
        state.SetIterationTime(presses.back().sheetMs / 1e3);
    }
    s.host.atShare = nullptr;
    if (read)
        runTask(books->setReadingStatus(s.unreadCopy, ReadingStatus::unread));
    report(state, presses);
    state.counters["overlapped"] = overlapped;
}
BENCHMARK(BM_SharePressDuringSummaryReload)->Arg(960)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(6);

// The same timer over an idle event loop, for as long as the last press took.
void BM_TimerWhileIdle(benchmark::State &state)
{
    ShareScreen &s = screen();
    std::vector<ShareScreen::Press> presses;
    for (auto _ : state) {
        bench::TickWatch watch(kTickMs);
        watch.start();
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(qint64(std::max(50.0, s.lastPressMs))), &loop,
                           &QEventLoop::quit);
        loop.exec();
        watch.stop();
        presses.push_back({0, watch.longestGapMs(), watch.gapQuantileMs(0.5)});
    }
    report(state, presses);
}
BENCHMARK(BM_TimerWhileIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char **argv)
{
    // The card is painted with the application's fonts, offscreen: the measure
    // is the application's own work.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Veltrane"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    AppTheme::loadFonts();
    QFont font = QGuiApplication::font();
    font.setFamilies({AppTheme::bodyFamily()});
    QGuiApplication::setFont(font);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    g_screen.reset();
    benchmark::Shutdown();
    return 0;
}
