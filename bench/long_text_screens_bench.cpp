// The screens that show a copy whose every text holds a mebibyte (a 1 MiB
// tag, a loan whose destination and notes are as long, a notification about
// it with texts as long), in the real application view (offscreen), side by
// side with the same screens of the same copy holding texts of 40
// characters, in one view each, alternating in one run. Each figure runs
// from the push of the route (or the choice of the file) to the swap of the
// first frame that carries the copy's texts; target under 1 s each, and
// "ratio" says what the long texts add.
// - BM_BookPage, BM_EditForm: "/book/<id>" and "/add?edit=<id>" of the copy;
// - BM_Shelf: "/library", its card of a copy on the shelf with long texts;
// - BM_Tracking, BM_Series, BM_Inbox: the screens where the copy appears;
// - BM_OrganizationEditor: "Organize copy" on the copy's book page (already
//   open, not counted), until the editor shows the shelf, location and tags;
// - BM_ImportPreview: "/import" and a CSV of 19.9 MB whose one cell holds
//   19 MiB, beside a CSV of the same rows with short cells.
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "features/book/book_detail_screen_model.h"
#include "features/import/import_preview_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/library_facet.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_file_picker.h"
#include "support/long_text_copy.h"
#include "support/probed_app.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "util/async.h"

#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "support/view_main.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

using namespace veltrane;
using veltrane::test::runTask;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;
using bench::spinUntil;

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A copy on the shelf (active) with the texts of `copy`.
qint64 shelfCopyLike(Connection &c, const Book &copy)
{
    BooksCompanion row;
    row.title = copy.title;
    row.authors = copy.authors;
    row.description = copy.description;
    row.notes = copy.notes;
    row.publisher = copy.publisher;
    row.categories = copy.categories;
    row.list = BookList::library;
    row.dirty = false;
    return BooksTable::insertBook(c, row);
}

QByteArray csvWithCell(qsizetype cell)
{
    QByteArray csv = "Title,Author,Notes\n";
    csv += "Plain title,Ann,\"" + test::longText(QStringLiteral("Notes "), cell).toUtf8() + "\"\n";
    csv += "Emma,Jane Austen,Signed\n";
    return csv;
}

// One application view on a library of its own holding the copy, with
// texts of `length`, and its shelf twin; and a CSV whose notes cell has
// `cell` characters.
struct TextView : test::SignedOutAppWindow {
    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    test::TempDir files;
    test::LongTextCopy copy;
    qint64 shelfId = 0;
    QString csv;
    std::atomic<int> syncs{0};
    std::atomic<int> swappedSync{0};

    TextView(qsizetype length, qsizetype cell)
    {
        fixture.configure = [p = picker](ProviderRegistry::Options &o) { o.filePicker = p; };
        if (!openWindow({.size = {1280, 900}, .library = QStringLiteral("local-v1")}))
            throw std::runtime_error("the application view did not start");
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [this] { ++syncs; },
                         Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { swappedSync = syncs.load(); },
                         Qt::DirectConnection);
        std::tie(copy, shelfId) = runTask(
            toTask(registry->facet<LibraryFacet>().database()->transaction([length](Connection &c) {
                test::LongTextCopy written = test::writeCopyWithTexts(c, length);
                return std::pair(written, shelfCopyLike(c, written.book));
            })),
            std::chrono::minutes(2));
        csv = test::writeFile(files.file(QStringLiteral("books.csv")), csvWithCell(cell));
        test::settleWindow(window, std::chrono::milliseconds(500));
    }

    // Spins until a frame built after this call has been swapped.
    bool nextFrameSwapped()
    {
        const int after = syncs.load();
        return spinUntil([&] { return swappedSync.load() > after; });
    }

    // From `start` (a push, a choice) until `shown` holds and a frame
    // built after that is on screen; then back to where it began.
    double measure(const std::function<void()> &start, const std::function<bool()> &shown)
    {
        ScreenContext *context = homeShell()->context();
        const auto began = Clock::now();
        start();
        if (!spinUntil(shown) || !nextFrameSwapped())
            return -1;
        const double ms = millisSince(began);
        context->pop();
        test::settleWindow(window, std::chrono::milliseconds(300));
        return ms;
    }
    double open(const QString &route, const QString &item)
    {
        return measure([&] { homeShell()->context()->push(route); },
                       [&] { return visibleItem(window, item) != nullptr; });
    }
};

std::unique_ptr<TextView> g_long;
std::unique_ptr<TextView> g_plain;

bool views()
{
    if (!g_long)
        g_long = std::make_unique<TextView>(test::kMebibyte, 19 * test::kMebibyte);
    if (!g_plain)
        g_plain = std::make_unique<TextView>(40, 40);
    return g_long && g_plain;
}

// One turn on each view per iteration, alternating which goes first.
void sideBySide(benchmark::State &state, const std::function<double(TextView &)> &open)
{
    if (!views()) {
        state.SkipWithError("the views did not start");
        return;
    }
    std::vector<double> longMs;
    std::vector<double> plainMs;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        for (int turn = 0; turn < 2; ++turn) {
            const bool longTurn = (turn == 0) == flip;
            const double ms = open(longTurn ? *g_long : *g_plain);
            if (ms < 0) {
                state.SkipWithError(longTurn ? "the long copy's screen did not show" : "the screen did not show");
                return;
            }
            (longTurn ? longMs : plainMs).push_back(ms);
        }
        state.SetIterationTime(longMs.back() / 1e3);
    }
    const double longMedian = bench::median(longMs);
    const double plainMedian = bench::median(plainMs);
    state.counters["long_ms"] = longMedian;
    state.counters["long_worst_ms"] = *std::max_element(longMs.begin(), longMs.end());
    state.counters["plain_ms"] = plainMedian;
    state.counters["ratio"] = plainMedian > 0 ? longMedian / plainMedian : 0;
}

void BM_BookPage(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) {
        return v.open(QStringLiteral("/book/%1").arg(v.copy.book.id), QStringLiteral("book-title"));
    });
}
BENCHMARK(BM_BookPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_EditForm(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) {
        return v.open(QStringLiteral("/add?edit=%1").arg(v.copy.book.id), QStringLiteral("add-form"));
    });
}
BENCHMARK(BM_EditForm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Shelf(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) {
        // The home shelf's own card stays beneath the pushed shelf.
        const QString name = QStringLiteral("book-card-%1").arg(v.shelfId);
        const QList<QQuickItem *> before = test::findItems(v.window, name);
        return v.measure([&] { v.homeShell()->context()->push(QStringLiteral("/library")); },
                         [&] {
                             for (QQuickItem *card : test::findItems(v.window, name))
                                 if (card->isVisible() && !before.contains(card))
                                     return true;
                             return false;
                         });
    });
}
BENCHMARK(BM_Shelf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Tracking(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) { return v.open(QStringLiteral("/tracking"), QStringLiteral("tracking-row-title")); });
}
BENCHMARK(BM_Tracking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Series(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) { return v.open(QStringLiteral("/series"), QStringLiteral("series-tile-label")); });
}
BENCHMARK(BM_Series)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Inbox(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) { return v.open(QStringLiteral("/inbox"), QStringLiteral("inbox-row-title")); });
}
BENCHMARK(BM_Inbox)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_OrganizationEditor(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) -> double {
        const QString page = QStringLiteral("book-detail-screen");
        // Under the pushed page the home shell is no longer visible.
        ScreenContext *context = v.homeShell()->context();
        context->push(QStringLiteral("/book/%1").arg(v.copy.book.id));
        if (!spinUntil([&] {
                const auto *model = v.screenOf<BookDetailScreenModel>(page);
                return model && model->pageState() == QStringLiteral("loaded")
                       && visibleItem(v.window, QStringLiteral("book-organize"));
            }))
            return -1;
        test::settleWindow(v.window, std::chrono::milliseconds(300));
        const auto began = Clock::now();
        v.screenOf<BookDetailScreenModel>(page)->organize();
        if (!spinUntil([&] { return visibleItem(v.window, QStringLiteral("organization-tags")) != nullptr; }))
            return -1;
        // Once the dialog's opening transition has ended no frame is due by
        // itself: ask for one, which then carries the editor.
        v.window->update();
        if (!v.nextFrameSwapped())
            return -1;
        const double ms = millisSince(began);
        QQuickItem *editor = visibleItem(v.window, QStringLiteral("organization-editor"));
        if (auto *model = editor ? editor->property("model").value<QObject *>() : nullptr)
            QMetaObject::invokeMethod(model, "cancel");
        spinUntil([&] { return visibleItem(v.window, QStringLiteral("organization-editor")) == nullptr; });
        context->pop();
        test::settleWindow(v.window, std::chrono::milliseconds(300));
        return ms;
    });
}
BENCHMARK(BM_OrganizationEditor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_ImportPreview(benchmark::State &state)
{
    sideBySide(state, [](TextView &v) {
        return v.measure(
            [&] {
                v.homeShell()->context()->push(QStringLiteral("/import"));
                spinUntil([&] { return v.screenOf<ImportPreviewScreenModel>(QStringLiteral("import-screen")); });
                v.picker->answers.enqueue(v.csv);
                v.screenOf<ImportPreviewScreenModel>(QStringLiteral("import-screen"))->chooseFile();
            },
            [&] {
                auto *model = v.screenOf<ImportPreviewScreenModel>(QStringLiteral("import-screen"));
                return model && model->hasPreview() && !model->busy() && !model->previewing()
                       && visibleItem(v.window, QStringLiteral("import-book"));
            });
    });
}
BENCHMARK(BM_ImportPreview)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    return bench::runViewBenchmarks(argc, argv, [] {
        g_long.reset();
        g_plain.reset();
    });
}
