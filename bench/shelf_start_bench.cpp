// The real application binary under Xvfb, driven through its diagnostics
// probe (VELTRANE_PROBE): a temporary HOME whose documents directory holds a
// generated library, then
//   - cold start to the first painted shelf page, a 100,000-copy library and
//     an empty one side by side, alternating (targets: under 2 s, the big
//     library within 1.2 times the empty one);
//   - cold start of the application over the 100,000 copies against a bare
//     Qt Quick Material window painting 100 cards (bench/bare_window),
//     alternating (target: within 1.3 times the bare window);
//   - a page change (the jump) until the new page is painted, and a search
//     from the moment its debounce fires until its page is painted (target:
//     under 100 ms each);
//   - both in turns on one application, a search for a word that a tenth of
//     the copies hold (target: the search within 1.3 times the page change);
//   - paging through all 1,000 pages keeps the resident memory flat (target:
//     VmRSS grows by less than 20 MB from the early pages to the last).
//
// Every case starts its own application over its home as prepared (library
// file, settings without a saved shelf view, no caches), so that no case
// depends on what an earlier one left behind; the search cases check that
// the painted page is the search's result (its total and its ids in order).
//
// The 100,000 copies are all on the Library shelf (no wishlist, loaned,
// departed or removed copies), so that the shelf has exactly 1,000 pages;
// their content otherwise follows the realistic generator.
//
// Xvfb: $VELTRANE_XVFB_DISPLAY when set, else a server of our own on a free
// display. Times come from the probe's monotonic clock, so reading its file
// adds nothing to them.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/books/shelf_query_service.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/bench_library.h"
#include "support/probed_app.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace veltrane;
using namespace veltrane::bench;

namespace {

constexpr int kCopies = 100'000;
constexpr int kPageSize = 100;

// ---- homes with a library --------------------------------------------------

constexpr const char *kTenthWord = "quillmark";

QCoro::Task<void> prepareLibrary(QString documents, int copies)
{
    const QString folder = QDir(documents).filePath(QStringLiteral("libraries/local-v1"));
    QDir().mkpath(folder);
    const QString file = QDir(folder).filePath(QStringLiteral("library.sqlite"));
    co_await writePlainLibrary(file, copies);
    if (copies > 0) {
        // A word in exactly a tenth of the titles, for the search against
        // the page change: the generator's words are each rarer than that.
        AppDatabase db(file);
        co_await db.run([](Connection &c) {
            c.execute("UPDATE books SET title = title || ' ' || ? WHERE id % 10 = 0", QString::fromLatin1(kTenthWord));
        });
        co_await db.close();
    }
    co_await markWelcomeSeen(documents);
}

struct Home {
    QString path;
    QString documents;
    int copies = 0;
};

QString libraryFile(const QString &documents)
{
    return QDir(documents).filePath(QStringLiteral("libraries/local-v1/library.sqlite"));
}

// Each home as it was prepared: the library file, the settings beside it
// (no saved shelf view, the welcome seen) and nothing else. Every launch
// starts from it, so no case sees the saved view, the shelf facts or the
// caches that an earlier case's application left behind.
class Homes {
public:
    const Home &get(int copies)
    {
        auto found = m_homes.find(copies);
        if (found != m_homes.end())
            return found->second;
        Home home;
        home.copies = copies;
        home.path = m_root.filePath(QStringLiteral("home-%1").arg(copies));
        home.documents = QDir(home.path).filePath(QStringLiteral(".local/share/Veltrane"));
        QDir().mkpath(home.documents);
        std::fprintf(stderr, "preparing a library of %d copies in %s\n", copies, qPrintable(home.path));
        test::runTask(prepareLibrary(home.documents, copies), std::chrono::minutes(10));
        const QString pristine = m_root.filePath(QStringLiteral("pristine-%1").arg(copies));
        QDir().mkpath(pristine);
        if (!QFile::copy(libraryFile(home.documents), QDir(pristine).filePath(QStringLiteral("library.sqlite"))))
            throw std::runtime_error("the prepared library could not be kept");
        for (const QFileInfo &file : QDir(home.documents).entryInfoList(QDir::Files | QDir::Hidden))
            m_settings[copies].emplace_back(file.fileName(), readAll(file.filePath()));
        return m_homes.emplace(copies, home).first->second;
    }

    // The home as prepared, for the next launch.
    const Home &fresh(int copies)
    {
        const Home &home = get(copies);
        for (const char *folder : {".cache", ".config", ".local/state", "runtime"})
            QDir(QDir(home.path).filePath(QLatin1String(folder))).removeRecursively();
        QDir().mkpath(QDir(home.path).filePath(QStringLiteral("runtime")));
        QFile::setPermissions(QDir(home.path).filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        for (const QFileInfo &file : QDir(home.documents).entryInfoList(QDir::Files | QDir::Hidden))
            QFile::remove(file.filePath());
        for (const auto &[name, bytes] : m_settings[copies]) {
            QFile out(QDir(home.documents).filePath(name));
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                throw std::runtime_error("the settings could not be restored");
            out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        const QString folder = QFileInfo(libraryFile(home.documents)).path();
        for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
            QFile::remove(file.filePath());
        const QString pristine = m_root.filePath(QStringLiteral("pristine-%1/library.sqlite").arg(copies));
        if (!QFile::copy(pristine, libraryFile(home.documents)))
            throw std::runtime_error("the prepared library could not be restored");
        return home;
    }
    QString scratch(const QString &name) const { return m_root.filePath(name); }
    QString pristineLibrary(int copies)
    {
        get(copies);
        return m_root.filePath(QStringLiteral("pristine-%1/library.sqlite").arg(copies));
    }

private:
    static QByteArray readAll(const QString &path)
    {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + path.toStdString());
        return in.readAll();
    }

    QTemporaryDir m_root;
    std::map<int, Home> m_homes;
    std::map<int, std::vector<std::pair<QString, QByteArray>>> m_settings;
};

Display *g_display = nullptr;
Homes *g_homes = nullptr;
int g_runs = 0;

// `binary` over the home of `copies` as prepared, with a probe file of its own.
std::unique_ptr<ProbedApp> launch(const char *binary, int copies)
{
    const Home &home = g_homes->fresh(copies);
    return std::make_unique<ProbedApp>(binary, home.path, g_display->name(),
                                       g_homes->scratch(QStringLiteral("probe-%1.txt").arg(++g_runs)));
}

std::unique_ptr<ProbedApp> launch(int copies)
{
    return launch(VELTRANE_APP_BINARY, copies);
}

// An application of its own for each case after the cold starts, over the
// 100,000-copy library as prepared, once its shelf has settled: the first
// page painted and no other page for a second (the saved view is read after
// the first frame and may show the shelf again).
std::unique_ptr<ProbedApp> startShelf()
{
    auto app = launch(kCopies);
    Mark last = app->waitFor(isPainted);
    while (std::optional<Mark> next = app->poll(isPainted, std::chrono::seconds(1)))
        last = *next;
    if (last.total() != kCopies || last.page() != 1 || last.state() != "rows")
        throw std::runtime_error("the shelf did not start on its first full page: " + last.line);
    return app;
}

// ---- cases -------------------------------------------------------------------

// The median and maximum of two series of starts, and the ratio of the
// first's median to the second's.
void reportPair(benchmark::State &state, const std::string &first, const std::vector<double> &firsts,
                const std::string &second, const std::vector<double> &seconds)
{
    state.counters[first + "_median_ms"] = median(firsts);
    state.counters[first + "_max_ms"] = quantile(firsts, 1.0);
    state.counters[second + "_median_ms"] = median(seconds);
    state.counters[second + "_max_ms"] = quantile(seconds, 1.0);
    state.counters["ratio"] = median(seconds) > 0 ? median(firsts) / median(seconds) : 0;
}

// Each iteration starts the application once over each library, the order
// alternating, and measures from the spawn to the first painted shelf page.
void BM_ColdStart(benchmark::State &state)
{
    std::vector<double> full, empty, fullProcessMs;
    try {
        g_homes->get(kCopies);
        g_homes->get(0);
        bool fullFirst = false;
        for (auto _ : state) {
            fullFirst = !fullFirst;
            for (int copies : fullFirst ? std::vector{kCopies, 0} : std::vector{0, kCopies}) {
                auto app = launch(copies);
                const Mark first = app->waitFor(isPainted);
                const double ms = double(first.monoUs - app->startUs()) / 1000.0;
                const std::string expected = copies ? "rows" : "empty";
                if (first.state() != expected || first.total() != copies)
                    throw std::runtime_error("first page: " + first.line);
                (copies ? full : empty).push_back(ms);
                if (copies) {
                    fullProcessMs.push_back(double(first.ms()));
                    state.SetIterationTime(ms / 1000.0);
                }
                app->stop();
            }
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    reportPair(state, "full", full, "empty", empty);
    // The probe's own view: from the kernel's process start (10 ms ticks).
    state.counters["full_since_process_start_ms"] = median(fullProcessMs);
}

// The application over the 100,000-copy library against the bare window of
// bench/bare_window (a Material window painting a grid of 100 cards and
// nothing else), each started once per iteration, the order alternating:
// from the spawn to the first painted page. Target: the application's
// median within 1.3 times the bare window's.
void BM_ColdStartVsBareWindow(benchmark::State &state)
{
    std::vector<double> full, bare;
    try {
        g_homes->get(kCopies);
        bool appFirst = false;
        for (auto _ : state) {
            appFirst = !appFirst;
            for (bool isApp : {appFirst, !appFirst}) {
                auto app = isApp ? launch(kCopies) : launch(VELTRANE_BARE_WINDOW_BINARY, 0);
                const Mark first = app->waitFor(isPainted);
                if (first.state() != "rows" || first.total() != (isApp ? kCopies : kPageSize))
                    throw std::runtime_error("first page: " + first.line);
                const double ms = double(first.monoUs - app->startUs()) / 1000.0;
                (isApp ? full : bare).push_back(ms);
                if (isApp)
                    state.SetIterationTime(ms / 1000.0);
                app->stop();
            }
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    reportPair(state, "app", full, "bare", bare);
}

// The median, 90th percentile and maximum of per-iteration times in ms.
void reportTimes(benchmark::State &state, const std::vector<double> &samples)
{
    state.counters["median_ms"] = median(samples);
    state.counters["p90_ms"] = quantile(samples, 0.9);
    state.counters["max_ms"] = quantile(samples, 1.0);
}

// A jump from `page` to another page drawn from `seed`, until its frame is
// on screen; the milliseconds from the moment the probe handed the command
// to the shelf screen. `page` becomes the new page.
double jumpToOtherPage(ProbedApp &app, long long &page, std::uint32_t &seed)
{
    long long next;
    do {
        seed = seed * 1103515245u + 12345u;
        next = 1 + (seed >> 8) % (kCopies / kPageSize);
    } while (next == page);
    page = next;
    app.send("page " + std::to_string(page));
    const Mark sent = app.waitEvent("shelf-command");
    const Mark painted = app.waitFor([&](const Mark &m) { return isPainted(m) && m.page() == page; });
    return double(painted.monoUs - sent.monoUs) / 1000.0;
}

// A jump to another page until its frame is on screen, measured from the
// moment the probe handed the command to the shelf screen.
void BM_PageChange(benchmark::State &state)
{
    std::vector<double> samples;
    try {
        const auto started = startShelf();
        ProbedApp &app = *started;
        long long page = 1;
        std::uint32_t seed = 7;
        for (auto _ : state) {
            const double ms = jumpToOtherPage(app, page, seed);
            samples.push_back(ms);
            state.SetIterationTime(ms / 1000.0);
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    reportTimes(state, samples);
}

// The digest of a page's row ids in their order, as the probe writes it.
std::string pageDigest(const QList<Book> &books)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const Book &book : books) {
        for (int i = 0; i < 8; ++i) {
            hash ^= std::uint64_t(book.id >> (8 * i)) & 0xff;
            hash *= 1099511628211ull;
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// What the shelf must show for a search: its total and the digest of its
// first page.
struct ExpectedPage {
    qint64 total = 0;
    std::string ids;
};

// The first page of the shelf for each search on the library as prepared,
// worked out directly from every copy (no shelf facts) on a scratch copy of
// it: the reference for what the application paints.
QCoro::Task<std::map<std::string, ExpectedPage>> expectedPages(QString file, std::vector<std::string> terms)
{
    AppDatabase db(file);
    std::map<std::string, ExpectedPage> out;
    for (const std::string &term : terms) {
        auto job = db.run(
            [](Connection &c, const std::string &text) {
                const auto statements = ShelfQueryService::build(
                    ShelfQuery({.search = QString::fromStdString(text)}), ShelfQueryService::Evaluation::direct);
                const ShelfPage page = ShelfQueryService::page(c, statements, QDateTime::currentMSecsSinceEpoch());
                return ExpectedPage{page.total(), pageDigest(page.books())};
            },
            term);
        out[term] = co_await job;
    }
    co_await db.close();
    co_return out;
}

std::map<std::string, ExpectedPage> expectedPagesOf(const std::vector<std::string> &terms)
{
    const QString scratch = g_homes->scratch(QStringLiteral("search-pages.sqlite"));
    QFile::remove(scratch);
    if (!QFile::copy(g_homes->pristineLibrary(kCopies), scratch))
        throw std::runtime_error("no scratch copy of the library");
    auto expected = test::runTask(expectedPages(scratch, terms), std::chrono::minutes(5));
    QFile::remove(scratch);
    return expected;
}

const test::GeneratedLibrary &described()
{
    static const test::GeneratedLibrary library = [] {
        test::LibraryProfile profile;
        profile.copies = kCopies;
        return test::describeLibrary(profile);
    }();
    return library;
}

// Types a search and waits for its page: the time from the applied search
// (the debounce fired) to the painted page, and from typing to it. The
// painted page must be the expected one: total, rows, state and the ids in
// their order.
std::pair<double, double> searchOnce(ProbedApp &app, const std::string &term, const ExpectedPage &expected)
{
    app.send("search " + term);
    const Mark sent = app.waitEvent("shelf-command");
    const Mark applied = app.waitEvent("shelf-search-applied");
    const Mark painted = app.waitFor(isPainted);
    if (painted.monoUs < applied.monoUs)
        throw std::runtime_error("a page came before the search: " + painted.line);
    // "no-rows": a search that finds nothing on a shelf that has copies.
    const std::string shown = expected.total ? "rows" : "no-rows";
    if (painted.total() != expected.total || painted.rows() != std::min<qint64>(expected.total, kPageSize) ||
        painted.state() != shown || painted.page() != 1 || painted.fields.size() < 7 ||
        painted.fields.at(6) != expected.ids)
        throw std::runtime_error("search \"" + term + "\" should show " + std::to_string(expected.total) +
                                 " copies (ids " + expected.ids + "), the frame shows: " + painted.line);
    return {double(painted.monoUs - applied.monoUs) / 1000.0, double(painted.monoUs - sent.monoUs) / 1000.0};
}

// A search typed into the field: from the moment its debounce fired (the
// applied search changed) until the page of results is on screen. Also the
// whole time from typing, debounce included. The painted page must be the
// search's: its total and rows those of the search worked out beforehand.
void BM_Search(benchmark::State &state)
{
    const std::vector<std::string> terms = {described().commonWord.toStdString(),
                                            described().commonAuthorPart.toStdString(),
                                            described().hyphenatedIsbn.toStdString(), "zzqx-no-such-book"};
    std::vector<double> samples, typed;
    try {
        const auto expected = expectedPagesOf(terms);
        if (expected.at(terms[0]).total == 0 || expected.at(terms.back()).total != 0)
            throw std::runtime_error("the search terms do not fit the library");

        const auto started = startShelf();
        ProbedApp &app = *started;
        size_t i = 0;
        for (auto _ : state) {
            const std::string term = terms[i++ % terms.size()];
            const auto [ms, typedMs] = searchOnce(app, term, expected.at(term));
            samples.push_back(ms);
            typed.push_back(typedMs);
            state.SetIterationTime(ms / 1000.0);
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    reportTimes(state, samples);
    state.counters["typed_to_painted_median_ms"] = median(typed);
}

// A page change and a search for a word that a tenth of the copies hold, in
// turns on one application: each iteration jumps to another page of the
// whole shelf (timed from the command to the painted page), searches
// (timed from the applied search, the debounce left out, to its painted
// page, which must be the expected total and first page in order), and
// clears the search again (not timed). The word is typed as the library has
// it and in capitals, which the search folds alike. Before the timed turns,
// one search of each brings the shelf facts up to date, so that both sides
// meet the library as it stands after its first minutes of use. Target: the
// search's median within 1.3 times the page change's.
void BM_SearchVsPageChange(benchmark::State &state)
{
    const std::string word = kTenthWord;
    const std::vector<std::string> terms = {word, QString::fromLatin1(kTenthWord).toUpper().toStdString()};
    std::vector<double> searches, pages;
    try {
        const auto expected = expectedPagesOf(terms);
        if (expected.at(terms[0]).total < kCopies / 20 || expected.at(terms[0]).total != expected.at(terms[1]).total)
            throw std::runtime_error("the search word does not fit the library");

        const auto started = startShelf();
        ProbedApp &app = *started;
        const auto clear = [&] {
            app.send("search ");
            app.waitEvent("shelf-search-applied");
            app.waitFor([](const Mark &m) { return isPainted(m) && m.total() == kCopies && m.page() == 1; });
        };
        for (const std::string &term : terms) {
            searchOnce(app, term, expected.at(term));
            clear();
        }
        long long page = 1;
        std::uint32_t seed = 11;
        size_t i = 0;
        for (auto _ : state) {
            const double pageMs = jumpToOtherPage(app, page, seed);
            pages.push_back(pageMs);

            const std::string &term = terms[i++ % terms.size()];
            const double searchMs = searchOnce(app, term, expected.at(term)).first;
            searches.push_back(searchMs);
            clear();
            page = 1;
            state.SetIterationTime((pageMs + searchMs) / 1000.0);
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["search_median_ms"] = median(searches);
    state.counters["search_p90_ms"] = quantile(searches, 0.9);
    state.counters["page_median_ms"] = median(pages);
    state.counters["page_p90_ms"] = quantile(pages, 0.9);
    state.counters["ratio"] = median(pages) > 0 ? median(searches) / median(pages) : 0;
}

// Every page of the shelf in turn, each waited for until painted; the
// resident memory after the first ten pages against the peak and the end.
void BM_PageThroughAll(benchmark::State &state)
{
    const long long pages = kCopies / kPageSize;
    double baseMb = 0, peakMb = 0, endMb = 0;
    std::vector<double> samples;
    try {
        const auto started = startShelf();
        ProbedApp &app = *started;
        for (auto _ : state) {
            for (long long page = 1; page <= pages; ++page) {
                // A jump to the page on screen shows nothing new.
                if (app.lastPaintedPage() != page) {
                    app.send("page " + std::to_string(page));
                    const Mark sent = app.waitEvent("shelf-command");
                    const Mark painted =
                        app.waitFor([&](const Mark &m) { return isPainted(m) && m.page() == page; });
                    samples.push_back(double(painted.monoUs - sent.monoUs) / 1000.0);
                }
                const double mb = double(app.rssKb()) / 1024.0;
                if (page == 10)
                    baseMb = mb;
                if (page >= 10)
                    peakMb = std::max(peakMb, mb);
                if (page == pages)
                    endMb = mb;
            }
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["pages"] = double(pages);
    state.counters["page_median_ms"] = median(samples);
    state.counters["page_max_ms"] = quantile(samples, 1.0);
    state.counters["rss_at_page_10_mb"] = baseMb;
    state.counters["rss_peak_mb"] = peakMb;
    state.counters["rss_end_mb"] = endMb;
    state.counters["rss_growth_mb"] = endMb - baseMb;
    state.counters["rss_peak_growth_mb"] = peakMb - baseMb;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A write to an application that has gone must fail, not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    Display display;
    Homes homes;
    g_display = &display;
    g_homes = &homes;

    benchmark::RegisterBenchmark("ShelfStart/ColdStart/100000_vs_empty", BM_ColdStart)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
    benchmark::RegisterBenchmark("ShelfStart/ColdStart/100000_vs_bare_window", BM_ColdStartVsBareWindow)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
    benchmark::RegisterBenchmark("ShelfStart/PageChange/100000", BM_PageChange)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
    benchmark::RegisterBenchmark("ShelfStart/SearchAfterDebounce/100000", BM_Search)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
    benchmark::RegisterBenchmark("ShelfStart/SearchVsPageChange/100000", BM_SearchVsPageChange)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
    benchmark::RegisterBenchmark("ShelfStart/PageThroughAll/100000", BM_PageThroughAll)
        ->Unit(benchmark::kMillisecond)->Iterations(1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
