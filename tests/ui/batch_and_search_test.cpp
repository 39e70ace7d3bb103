// The batch scan queue and the title search in the real application under
// Xvfb, with the lookup hosts on the loopback fake (whose certificate the
// test trusts, the cover pictures' loader included): three queued ISBNs
// processed from the queue screen, a title search whose result opens the add
// sheet and saves to the wishlist from it, and pictures of both at three widths in both themes.
#include "data/books/book_repository.h"
#include "data/graph/provider_entries.h"
#include "data/lookup/scan_batch_store.h"
#include "app/view_ui_host.h"
#include "features/scan_batch/scan_batch_screen_model.h"
#include "features/scan/book_add_sheet.h"
#include "features/search/book_search_screen_model.h"
#include "features/shelf/shelf_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/books_facet.h"
#include "providers/lookup_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"
#include "support/test_run.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/cover_picture.h"
#include "support/ui/default_tls_trust.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::HttpReply;
using veltrane::test::itemText;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

QByteArray batchCoverPicture()
{
    return test::coverPicture(QSize(96, 144), QColor(0x3d, 0x5a, 0x80), QColor(0xee, 0xe6, 0xd2),
                              {QRect(8, 100, 80, 12)});
}

class BatchAndSearchUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return fake.newClient(); };
            options.lookup = fake.settings();
        };
        ASSERT_TRUE(openWindow({.size = {1280, 900}, .library = QStringLiteral("local-v1")}));
    }
    void TearDown() override { closeOpenPopup(); }

    // Pictures at three widths in both themes, the pointer in the
    // bottom-left corner, away from every control.
    void shootAll(const QString &prefix)
    {
        shootEveryLook(prefix, 900, [this] { QTest::mouseMove(window, QPoint(2, window->height() - 2)); });
    }

    QString pillOf(int row) const
    {
        QQuickItem *entry = visibleItem(window, QStringLiteral("batch-item-%1").arg(row));
        return itemText(entry ? visibleItem(entry, QStringLiteral("batch-item-pill-label")) : nullptr);
    }

    FakeLookupServer fake;
    // The cover pictures load from the fake.
    test::DefaultTlsTrust trust{fake.server().certificate().certificate};
};

} // namespace

TEST_F(BatchAndSearchUi, ThreeQueuedIsbnsAreProcessedFromTheQueueScreen)
{
    const QString dune = FakeLookupServer::isbn13(101);
    const QString emma = FakeLookupServer::isbn13(102);
    const QString unknown = FakeLookupServer::isbn13(103);
    fake.found(dune, QStringLiteral("Dune"));
    fake.found(emma, QStringLiteral("Emma"));
    std::shared_ptr<ScanBatchStore> store = registry->facet<LookupFacet>().scanBatchStoreProvider()->value();
    ASSERT_NE(store, nullptr);
    test::runTask(store->enqueue(dune, BookList::library));
    test::runTask(store->enqueue(emma, BookList::wishlist));
    test::runTask(store->enqueue(unknown, BookList::library));

    ScreenContext *context = homeShell()->context();
    const auto openQueue = [&] {
        context->push(QStringLiteral("/scan-batch"));
        return waitUntil([&] {
            auto *screen = screenOf<ScanBatchScreenModel>(QStringLiteral("scan-batch-screen"));
            return screen && screen->items().size() == 3 && visibleItem(window, QStringLiteral("batch-item-2"));
        });
    };
    ASSERT_TRUE(openQueue());
    EXPECT_EQ(visibleItem(window, QStringLiteral("page-title"))->property("text").toString(),
              QStringLiteral("Batch scan queue"));
    EXPECT_EQ(pillOf(0), QStringLiteral("Waiting"));
    shootAll(QStringLiteral("batch-queue-waiting"));

    clickCentre(visibleItem(window, QStringLiteral("batch-process")));
    ASSERT_TRUE(waitUntil([&] { return pillOf(2) == QStringLiteral("Needs a retry"); }));
    EXPECT_EQ(pillOf(0), QStringLiteral("Added"));
    EXPECT_EQ(pillOf(1), QStringLiteral("Added"));
    ASSERT_TRUE(waitUntil([&] {
        return visibleItem(window, QStringLiteral("batch-process"))->isEnabled();
    }));
    std::shared_ptr<BookRepository> repository = registry->facet<BooksFacet>().bookRepository();
    EXPECT_EQ(test::runTask(repository->getAll()).size(), 2);
    EXPECT_NE(visibleItem(visibleItem(window, QStringLiteral("batch-item-0")), QStringLiteral("batch-item-open")),
              nullptr);

    // The Library shelf under the queue did not follow the run's writes;
    // back on top it shows the saved copy.
    const QList<QQuickItem *> covered = test::findItems(window, QStringLiteral("shelf-page-library"));
    ASSERT_EQ(covered.size(), 1);
    ShelfScreenModel *shelf = covered[0]->property("screen").value<ShelfScreenModel *>();
    ASSERT_NE(shelf, nullptr);
    EXPECT_FALSE(shelf->onDisplay());
    EXPECT_EQ(shelf->pageState(), ShelfScreenModel::Empty);
    ASSERT_TRUE(context->pop());
    ASSERT_TRUE(waitUntil([&] { return shelf->pageState() == ShelfScreenModel::Rows; }));
    EXPECT_TRUE(shelf->onDisplay());
    EXPECT_EQ(shelf->total(), 1);

    ASSERT_TRUE(openQueue());
    shootAll(QStringLiteral("batch-queue-processed"));

    // Clear completed leaves the item that needs a retry.
    clickCentre(visibleItem(window, QStringLiteral("batch-clear")));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("batch-item-1")) == nullptr; }));
    EXPECT_EQ(pillOf(0), QStringLiteral("Needs a retry"));
}

TEST_F(BatchAndSearchUi, ATitleSearchAddsABookToTheWishlistThroughTheAddSheet)
{
    fake.server().route("/covers/dune.png", HttpReply{200, batchCoverPicture(), "image/png", {}});
    fake.server().route("/covers/broken.png", HttpReply{200, "not a picture", "image/png", {}});
    const Json covered = FakeLookupServer::volume(
        FakeLookupServer::isbn13(111), "Dune Messiah",
        {{"authors", {"F. Author"}}, {"imageLinks", {{"thumbnail", toStd(fake.server().url("/covers/dune.png").toString())}}}});
    const Json broken = FakeLookupServer::volume(
        FakeLookupServer::isbn13(112), "Dune: a very long title that goes on past the width of a narrow window",
        {{"authors", {"A. Writer", "B. Writer"}},
         {"imageLinks", {{"thumbnail", toStd(fake.server().url("/covers/broken.png").toString())}}}});
    const Json bare = FakeLookupServer::volume(FakeLookupServer::isbn13(113), "Children of Dune");
    fake.searchResults(QStringLiteral("dune"), {covered, broken, bare});
    // Qt's picture loader reports the broken picture; the row shows the book icon.
    test::expectQmlWarning(QStringLiteral("Error decoding: .*/covers/broken.png"));

    homeShell()->context()->push(QStringLiteral("/search?list=wishlist"));
    ASSERT_TRUE(waitUntil([&] {
        return screenOf<BookSearchScreenModel>(QStringLiteral("book-search-screen")) != nullptr;
    }));
    BookSearchScreenModel *screen = screenOf<BookSearchScreenModel>(QStringLiteral("book-search-screen"));
    EXPECT_EQ(screen->title(), QStringLiteral("Find a wishlist book"));
    ASSERT_NE(visibleItem(window, QStringLiteral("search-guide")), nullptr);
    shootAll(QStringLiteral("search-guide"));

    // The field has the focus: typing searches by itself once the user stops.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("search-field"))->hasActiveFocus(); }));
    for (char c : std::string("dune"))
        QTest::keyClick(window, c);
    ASSERT_TRUE(waitUntil([&] { return screen->results().size() == 3; }));
    EXPECT_EQ(fake.searchRequests(), 1);
    // The one good picture shows; the broken one and the missing one show the book icon.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *cover = visibleItem(visibleItem(window, QStringLiteral("search-result-0")),
                                        QStringLiteral("search-result-cover"));
        return cover != nullptr;
    }));
    ASSERT_TRUE(waitUntil([&] {
        return visibleItem(visibleItem(window, QStringLiteral("search-result-1")),
                           QStringLiteral("search-result-placeholder")) != nullptr;
    }));
    EXPECT_NE(visibleItem(visibleItem(window, QStringLiteral("search-result-2")),
                          QStringLiteral("search-result-placeholder")),
              nullptr);
    shootAll(QStringLiteral("search-results"));

    // The results from the keyboard: Tab brings the focus to the list, with
    // its ring on the first result; Down moves it, Enter opens the add sheet
    // for that edition and the screen's shelf.
    QQuickItem *list = visibleItem(window, QStringLiteral("search-results"));
    for (int i = 0; i < 4 && !list->hasActiveFocus(); ++i)
        QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_TRUE(list->hasActiveFocus()) << "Tab never reached the results";
    auto ringOn = [&](const char *row) {
        QQuickItem *ring = visibleItem(visibleItem(window, QString::fromLatin1(row)), QStringLiteral("search-result-focus"));
        return ring != nullptr;
    };
    EXPECT_TRUE(ringOn("search-result-0"));
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Down);
    EXPECT_TRUE(ringOn("search-result-2"));
    EXPECT_FALSE(ringOn("search-result-0"));
    settleWindow(window);
    saveScreenshot(window, QStringLiteral("search-results-keyboard-1280-dark"));
    QTest::keyClick(window, Qt::Key_Return);
    auto *host = qobject_cast<ViewUiHost *>(
        visibleItem(window, QStringLiteral("book-search-screen"))->property("context").value<ScreenContext *>()->uiHost());
    ASSERT_NE(host, nullptr);
    BookAddSheet *sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        sheet = qobject_cast<BookAddSheet *>(host->hostedDialog().value(QStringLiteral("model")).value<QObject *>());
        return sheet != nullptr;
    }));
    EXPECT_EQ(sheet->title(), QStringLiteral("Children of Dune"));
    EXPECT_EQ(sheet->list(), BookList::wishlist);

    // Adding from the sheet saves the copy to the wishlist and says so.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("add-sheet-add")) != nullptr; }));
    clickCentre(visibleItem(window, QStringLiteral("add-sheet-add")));
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *text = visibleItem(window, QStringLiteral("snack-bar-text"));
        return text && text->property("text").toString() == QStringLiteral("Book saved.");
    }));
    // A live region that a screen reader reads out.
    QQuickItem *bar = visibleItem(window, QStringLiteral("snack-bar"));
    EXPECT_EQ(test::AccessibilityProbe::role(bar), int(QAccessible::AlertMessage));
    EXPECT_EQ(test::AccessibilityProbe::name(bar).toStdString(), "Book saved.");
    EXPECT_TRUE(test::AccessibilityProbe::inTree(bar));
    std::shared_ptr<BookRepository> repository = registry->facet<BooksFacet>().bookRepository();
    const QList<Book> saved = test::runTask(repository->getAll());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].title, QStringLiteral("Children of Dune"));
    EXPECT_EQ(saved[0].list, BookList::wishlist);
    EXPECT_EQ(screen->results().size(), 3);
}
