// A page change on the shelf of the real application window, under Xvfb,
// from the moment the probe hands the command to the shelf screen until the
// frame that carries the new page is on screen; three applications side by
// side, over libraries of 250, 100,000 and 1,000,000 copies, the changes
// taking turns between them so that the machine's load falls on all three
// alike.
//
// Each application first jumps to a page in the middle of its shelf (for
// 250 copies: the second of three pages), then steps to the next page and
// back, turn by turn: the same change at every size. Targets: at 100,000
// copies within 1.3 times the change at 250; at 1,000,000 within 1.5 times
// the change at 100,000; the interface's share at most 25 ms at any size.
// The interface's share runs from the page's arrival at the shelf screen
// (the probe's shelf-page-ready, before any card changes) to the painted
// frame; the rest is the database job and its way back.
//
// A second case jumps to pages drawn at random at each size (the pager's
// jump dialog), for the jumps' figures; it has no target of its own.
//
// A third types searches into each shelf's field (two letters, a common
// word, a word no copy holds), each beside a change from the first page to
// the second on the same application: a search from the moment its
// debounce fired (the applied search changed) until its page is painted.
// Targets: each search within 1.5 times the page change at its size, and at
// 1,000,000 copies within twice the same search at 100,000. The larger
// library repeats the generated one, so a search there must find between
// once and ten times the copies it finds at 100,000.
//
// The libraries are kept under the build tree (bench-cache), keyed by the
// number of copies and the schema version; remove the folder when the
// generator changes. The 1,000,000 copies are the generated 100,000 ten
// times over (new uuids): the generator alone would take many minutes.

#include "data/db/app_database.h"
#include "support/bench_library.h"
#include "support/probed_app.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace veltrane;
using namespace veltrane::bench;

namespace {

constexpr int kPageSize = 100;
#ifdef Iterations
// A smoke build (bench/support/smoke_mode.h): small libraries, the figures
// measure nothing.
const std::vector<int> kSizes = {250, 2'000, 5'000};
#else
const std::vector<int> kSizes = {250, 100'000, 1'000'000};
#endif

// Copies the generator writes at most; larger libraries repeat them.
constexpr int kGenerated = 100'000;

// The library file of `copies`, generated once into the cache.
QString cachedLibrary(int copies)
{
    const QString folder = QStringLiteral(VELTRANE_BENCH_CACHE_DIR);
    QDir().mkpath(folder);
    const QString file =
        QDir(folder).filePath(QStringLiteral("shelf-%1-v%2.sqlite").arg(copies).arg(AppDatabase::schemaVersion));
    if (QFileInfo::exists(file))
        return file;
    std::fprintf(stderr, "generating a library of %d copies into %s\n", copies, qPrintable(file));
    const QString partial = file + QStringLiteral(".partial");
    QFile::remove(partial);
    if (copies > kGenerated && copies % kGenerated == 0) {
        // The generated library repeated (new uuids, the rest the same):
        // the generator would take many minutes for a million copies, and
        // the shelf's walks read only the books table.
        if (!QFile::copy(cachedLibrary(kGenerated), partial))
            throw std::runtime_error("the generated library could not be copied");
        AppDatabase db(partial);
        test::runTask(toTask(db.transaction([](Connection &c, int times) {
                          std::string columns;
                          Statement info = c.query("SELECT name FROM pragma_table_info('books') "
                                                   "WHERE name NOT IN ('id','uuid')");
                          while (info.step())
                              columns += "," + info.utf8(0);
                          for (int k = 1; k < times; ++k)
                              c.execute("INSERT INTO books(uuid" + columns + ") SELECT uuid||'-'||?" + columns +
                                            " FROM books WHERE id<=?",
                                        k, kGenerated);
                      }, copies / kGenerated)),
                      std::chrono::minutes(30));
        test::runTask(toTask(db.close()), std::chrono::minutes(5));
    } else {
        test::runTask(writePlainLibrary(partial, copies), std::chrono::minutes(30));
    }
    if (!QFile::rename(partial, file))
        throw std::runtime_error("the generated library could not be kept");
    return file;
}

QCoro::Task<void> fillHome(QString documents, QString library)
{
    const QString folder = QDir(documents).filePath(QStringLiteral("libraries/local-v1"));
    QDir().mkpath(folder);
    if (!QFile::copy(library, QDir(folder).filePath(QStringLiteral("library.sqlite"))))
        throw std::runtime_error("the library could not be copied into the home");
    co_await markWelcomeSeen(documents);
}

struct Shelf {
    int copies = 0;
    std::unique_ptr<HomeCopies> homes;
    std::unique_ptr<ProbedApp> app;
    long long page = 1;
    long long pages() const { return (copies + kPageSize - 1) / kPageSize; }
};

Display *g_display = nullptr;
std::map<int, Shelf> *g_shelves = nullptr;
int g_launches = 0;

// The application over its library, once its shelf has settled: the first
// page painted and no other page for a second.
void start(Shelf &shelf)
{
    if (!shelf.homes) {
        const QString library = cachedLibrary(shelf.copies);
        shelf.homes = std::make_unique<HomeCopies>(
            [library](const QString &documents) { test::runTask(fillHome(documents, library), std::chrono::minutes(5)); });
    }
    shelf.app.reset();
    const auto home = shelf.homes->fresh();
    shelf.app = std::make_unique<ProbedApp>(VELTRANE_APP_BINARY, home.path, g_display->name(),
                                            shelf.homes->scratch(QStringLiteral("probe-%1.txt").arg(++g_launches)));
    Mark last = shelf.app->waitFor(isPainted, std::chrono::minutes(2));
    while (std::optional<Mark> next = shelf.app->poll(isPainted, std::chrono::seconds(1)))
        last = *next;
    if (last.total() != shelf.copies || last.page() != 1 || last.state() != "rows")
        throw std::runtime_error("the shelf did not start on its first full page: " + last.line);
    shelf.page = 1;
}

struct Change {
    double totalMs = 0;
    double interfaceMs = 0;
};

// Shows page `page` and waits for its frame: the whole change, and the
// interface's share of it.
Change change(Shelf &shelf, long long page)
{
    ProbedApp &app = *shelf.app;
    app.send("page " + std::to_string(page));
    const Mark sent = app.waitEvent("shelf-command");
    const Mark ready = app.waitFor([&](const Mark &m) {
        return m.event == "shelf-page-ready" && m.fields.size() > 2 && std::stoll(m.fields[2]) == page;
    });
    const Mark painted = app.waitFor([&](const Mark &m) { return isPainted(m) && m.page() == page; });
    const long long rows = std::min<long long>(kPageSize, shelf.copies - (page - 1) * kPageSize);
    if (painted.total() != shelf.copies || painted.rows() != rows || painted.state() != "rows")
        throw std::runtime_error("page " + std::to_string(page) + " of " + std::to_string(shelf.copies) +
                                 " copies: " + painted.line);
    shelf.page = page;
    return {double(painted.monoUs - sent.monoUs) / 1000.0, double(painted.monoUs - ready.monoUs) / 1000.0};
}

std::map<int, Shelf> &shelves()
{
    for (int copies : kSizes) {
        Shelf &shelf = (*g_shelves)[copies];
        shelf.copies = copies;
        if (!shelf.app)
            start(shelf);
    }
    return *g_shelves;
}

std::string label(int copies)
{
    return std::to_string(copies);
}

void report(benchmark::State &state, std::map<int, std::vector<Change>> &samples, bool targets)
{
    std::map<int, double> medians;
    for (auto &[copies, changes] : samples) {
        std::vector<double> total, ui;
        for (const Change &c : changes) {
            total.push_back(c.totalMs);
            ui.push_back(c.interfaceMs);
        }
        medians[copies] = median(total);
        state.counters[label(copies) + "_median_ms"] = median(total);
        state.counters[label(copies) + "_p90_ms"] = quantile(total, 0.9);
        state.counters[label(copies) + "_ui_median_ms"] = median(ui);
        state.counters[label(copies) + "_ui_max_ms"] = quantile(ui, 1.0);
    }
    if (!targets || kSizes.size() < 3)
        return;
    const double small = medians[kSizes[0]], middle = medians[kSizes[1]], large = medians[kSizes[2]];
    state.counters["ratio_" + label(kSizes[1]) + "_to_" + label(kSizes[0])] = small > 0 ? middle / small : 0;
    state.counters["ratio_" + label(kSizes[2]) + "_to_" + label(kSizes[1])] = middle > 0 ? large / middle : 0;
}

// Next and previous around the middle of each shelf, the sizes in turns.
void BM_NextAndPrevious(benchmark::State &state)
{
    std::map<int, std::vector<Change>> samples;
    try {
        auto &all = shelves();
        std::map<int, long long> middle;
        for (auto &[copies, shelf] : all) {
            middle[copies] = std::max<long long>(2, shelf.pages() / 2);
            if (middle[copies] + 1 > shelf.pages())
                middle[copies] = shelf.pages() - 1;
            change(shelf, middle[copies]);
        }
        bool forward = true;
        for (auto _ : state) {
            double sum = 0;
            for (auto &[copies, shelf] : all) {
                const Change c = change(shelf, forward ? middle[copies] + 1 : middle[copies]);
                samples[copies].push_back(c);
                sum += c.totalMs;
            }
            forward = !forward;
            state.SetIterationTime(sum / 1000.0 / double(all.size()));
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, samples, true);
}

// Jumps to pages drawn at random, the sizes in turns.
void BM_FarJumps(benchmark::State &state)
{
    std::map<int, std::vector<Change>> samples;
    try {
        auto &all = shelves();
        std::uint32_t seed = 11;
        for (auto _ : state) {
            double sum = 0;
            for (auto &[copies, shelf] : all) {
                long long next;
                do {
                    seed = seed * 1103515245u + 12345u;
                    next = 1 + (seed >> 8) % shelf.pages();
                } while (next == shelf.page || (shelf.pages() > 3 && std::llabs(next - shelf.page) < 2));
                const Change c = change(shelf, next);
                samples[copies].push_back(c);
                sum += c.totalMs;
            }
            state.SetIterationTime(sum / 1000.0 / double(all.size()));
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, samples, false);
}

struct Found {
    double ms = 0;
    long long total = 0;
};

// Types `term` and waits for its first page: applied search to painted.
Found search(Shelf &shelf, const std::string &term)
{
    ProbedApp &app = *shelf.app;
    app.send("search " + term);
    app.waitEvent("shelf-command");
    const Mark applied = app.waitEvent("shelf-search-applied");
    const Mark painted = app.waitFor(isPainted);
    if (painted.monoUs < applied.monoUs || painted.page() != 1 ||
        painted.rows() != std::min<long long>(kPageSize, painted.total()) ||
        painted.state() != (painted.total() ? "rows" : "no-rows"))
        throw std::runtime_error("search \"" + term + "\" on " + std::to_string(shelf.copies) +
                                 " copies: " + painted.line);
    shelf.page = 1;
    return {double(painted.monoUs - applied.monoUs) / 1000.0, painted.total()};
}

// Empties the search field and waits for the whole shelf's first page.
void clearSearch(Shelf &shelf)
{
    ProbedApp &app = *shelf.app;
    app.send("search ");
    app.waitEvent("shelf-search-applied");
    app.waitFor([&](const Mark &m) { return isPainted(m) && m.total() == shelf.copies && m.page() == 1; });
    shelf.page = 1;
}

const std::vector<std::string> kSearchTerms = {"ov", "river", "amber lighthouse"};

// Each term in turn on every shelf, beside a page change on that shelf.
void BM_SearchBySize(benchmark::State &state)
{
    std::map<std::string, std::map<int, std::vector<double>>> searches;
    std::map<int, std::vector<double>> pages;
    try {
        auto &all = shelves();
        std::map<std::string, std::map<int, long long>> found;
        for (auto &[copies, shelf] : all) {
            if (shelf.page != 1)
                change(shelf, 1);
            // Once each, untimed: the first search also waits for the texts.
            for (const std::string &term : kSearchTerms) {
                found[term][copies] = search(shelf, term).total;
                clearSearch(shelf);
            }
        }
        // The repeated copies lack the generated ones' extension records
        // (shelf, location, tags), so a larger shelf finds at least as many.
        for (const std::string &term : kSearchTerms)
            for (auto &[copies, total] : found[term])
                if (copies > kGenerated && (total < found[term][kGenerated] || total > found[term][kGenerated] *
                                                                                          (copies / kGenerated)))
                    throw std::runtime_error("search \"" + term + "\" found " + std::to_string(total) +
                                             " of " + std::to_string(copies) + " copies");
        std::size_t turn = 0;
        for (auto _ : state) {
            const std::string &term = kSearchTerms[turn++ % kSearchTerms.size()];
            double sum = 0;
            for (auto &[copies, shelf] : all) {
                pages[copies].push_back(change(shelf, 2).totalMs);
                const Found s = search(shelf, term);
                if (s.total != found[term][copies])
                    throw std::runtime_error("search \"" + term + "\" found another total");
                searches[term][copies].push_back(s.ms);
                sum += s.ms;
                clearSearch(shelf);
            }
            state.SetIterationTime(sum / 1000.0 / double(all.size()));
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto &[copies, samples] : pages)
        state.counters["page_" + label(copies) + "_median_ms"] = median(samples);
    const std::map<std::string, std::string> names = {
        {"ov", "twoLetters"}, {"river", "commonWord"}, {"amber lighthouse", "noCopy"}};
    for (auto &[term, bySize] : searches) {
        const std::string name = names.at(term);
        for (auto &[copies, samples] : bySize) {
            const double page = median(pages[copies]);
            state.counters[name + "_" + label(copies) + "_median_ms"] = median(samples);
            state.counters[name + "_" + label(copies) + "_to_page"] = page > 0 ? median(samples) / page : 0;
        }
        if (kSizes.size() >= 3) {
            const double middle = median(bySize[kSizes[1]]), large = median(bySize[kSizes[2]]);
            state.counters[name + "_ratio_" + label(kSizes[2]) + "_to_" + label(kSizes[1])] =
                middle > 0 ? large / middle : 0;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A write to an application that has gone must fail, not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    Display display;
    std::map<int, Shelf> shelves;
    g_display = &display;
    g_shelves = &shelves;

    benchmark::RegisterBenchmark("ShelfPage/NextAndPrevious", BM_NextAndPrevious)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
    benchmark::RegisterBenchmark("ShelfPage/FarJumps", BM_FarJumps)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
    benchmark::RegisterBenchmark("ShelfPage/SearchBySize", BM_SearchBySize)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shelves.clear();
    return 0;
}
