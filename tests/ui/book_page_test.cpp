// The book page in the real application under Xvfb, with the lookup hosts on
// the loopback fake: a library copy and a wishlist copy opened by their
// route, each action driven from the page's own controls (rating, reading
// status, value, price alert, organize, return and reacquire, removal with
// Undo, the move to the Library), and pictures of both pages at three widths
// in both themes.
#include "app/view_ui_host.h"
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/movements/movement_service.h"
#include "data/outbox/book_sync_store.h"
#include "features/book/book_detail_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"
#include "util/json.h"

#include <QLocale>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/accessibility_audit.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/cover_picture.h"
#include "support/ui/default_tls_trust.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeLookupServer;
using veltrane::test::itemText;
using veltrane::test::saveScreenshot;
using veltrane::test::scrollIntoView;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

using veltrane::test::clickInView;

namespace {

// Paints a 240 by 360 cover for the wishlist copy. Both bars stay inside the picture: the lower
// one starts at 290 and is 12 high, so it ends at 302 of 360.
QByteArray bookPageCover()
{
    return test::coverPicture(QSize(240, 360), QColor(0x2f, 0x4f, 0x4f), QColor(0xe8, 0xd9, 0xb5),
                              {QRect(20, 250, 200, 24), QRect(20, 290, 140, 12)});
}

// The fixture opens the app on the local library with its HTTP client and lookup settings taken
// from the fake server. A test stores a copy, opens its page by route and clicks the page's
// controls, then waits for two things: the stored row, through reread, and the text or state on
// the page. Both come after the click returns, so they are polled.
class BookPageUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        // As main sets it: prices are in the application's locale.
        m_locale = QLocale();
        // The default locale belongs to the whole process, so the previous one is kept in m_locale
        // and put back in TearDown. Expected texts such as "$25.00" and "Mar 1969" depend on this
        // setting.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The hook has to be in place before openWindow, so that the application is built with the
        // fake's client and settings.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return fake.newClient(); };
            options.lookup = fake.settings();
        };
        ASSERT_TRUE(openWindow({.size = {1280, 900}, .library = QStringLiteral("local-v1")}));
    }
    // GoogleTest runs this even when an ASSERT has ended the test early, so neither an open popup
    // nor the changed locale is left behind.
    void TearDown() override
    {
        closeOpenPopup();
        QLocale::setDefault(m_locale);
    }

    // Null while the page is not on screen, which is why openPage tests the pointer before it asks
    // for the state.
    BookDetailScreenModel *screen() const
    {
        return screenOf<BookDetailScreenModel>(QStringLiteral("book-detail-screen"));
    }
    // Several rows can hold an item of the same name, such as "detail-fact-value". Naming the row
    // in inside limits the search to it. When that row is not found, the search falls back to the
    // whole window, so the text may then come from another row.
    QString textOf(const QString &name, const QString &inside = {}) const
    {
        QQuickItem *root = inside.isEmpty() ? nullptr : item(inside);
        return itemText(root ? visibleItem(root, name) : item(name));
    }

    Book add(const QString &title, BookList list, ManualBookEntry entry)
    {
        return test::addBook(*registry, title, list, std::move(entry));
    }
    // Reads the copy from the repository and not from the page, so a check on it proves that a
    // click was stored and not merely drawn.
    Book reread(qint64 id) { return *test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id)); }

    void openPage(const Book &book)
    {
        homeShell()->context()->push(QStringLiteral("/book/%1").arg(book.id));
        // The push does not wait for the page's data. The page counts as open once its model says
        // "loaded" and the title item exists; only then is the title compared.
        ASSERT_TRUE(waitUntil([&] {
            return screen() && screen()->pageState() == QStringLiteral("loaded") && item(QStringLiteral("book-title"));
        }));
        EXPECT_EQ(textOf(QStringLiteral("book-title")), book.title);
    }

    // Scrolls the page until the item is in sight, then clicks its centre.
    void click(const QString &name)
    {
        QQuickItem *target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        QQuickItem *scroll = item(QStringLiteral("book-detail-scroll"));
        // A third of the visible height is handed over as the offset: 200 for a scroll area 600
        // high. The scroll item can be null once the page has closed, as when Undo is clicked in
        // the snack bar, and the offset is then 0. The macro makes a fatal failure inside
        // clickInView end this helper too.
        ASSERT_NO_FATAL_FAILURE(
            clickInView(window, scroll, target, scroll ? scroll->height() / 3 : 0, std::chrono::milliseconds(150)));
    }

    // The page's top and its end at three widths in both themes.
    void shootAll(const QString &prefix)
    {
        QQuickItem *scroll = item(QStringLiteral("book-detail-scroll"));
        ASSERT_NE(scroll, nullptr);
        for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
            useTheme(mode);
            const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (int width : {1280, 700, 420}) {
                window->resize(width, 900);
                // The pointer is parked in the bottom left corner, worked out anew after each
                // resize, so that it does not rest on a control the test clicked before and show
                // it hovered.
                QTest::mouseMove(window, QPoint(2, window->height() - 2));
                // The pass before may have left the page scrolled to its end, so each width starts
                // again from the top.
                scroll->setProperty("contentY", 0);
                settleWindow(window);
                saveScreenshot(window, QStringLiteral("%1-%2-%3").arg(prefix).arg(width).arg(theme));
                // The furthest scroll position is the content's height less the visible height:
                // 1500 of content in an 800 high view gives 700. When everything fits, the result
                // is zero or less and the second picture is left out, as it would repeat the
                // first.
                const qreal end = scroll->property("contentHeight").toReal() - scroll->height();
                if (end > 0) {
                    scroll->setProperty("contentY", end);
                    settleWindow(window, std::chrono::milliseconds(200));
                    saveScreenshot(window, QStringLiteral("%1-end-%2-%3").arg(prefix).arg(width).arg(theme));
                }
            }
        }
        // The steps after the pictures go on from the size the window was opened with, from the
        // top of the page and in the dark theme.
        window->resize(1280, 900);
        scroll->setProperty("contentY", 0);
        useTheme(ThemeMode::dark);
        settleWindow(window);
    }

    FakeLookupServer fake;
    // The cover pictures load from the fake.
    test::DefaultTlsTrust trust{fake.server().certificate().certificate};
    QLocale m_locale;
};

} // namespace

TEST_F(BookPageUi, ALibraryCopyEndToEnd)
{
    const QString isbn = FakeLookupServer::isbn13(201);
    fake.found(isbn, QStringLiteral("The Left Hand of Darkness"));
    ManualBookEntry entry;
    entry.isbn = isbn;
    entry.authors = QStringLiteral("Ursula K. Le Guin");
    entry.publisher = QStringLiteral("Ace Books");
    // A date without a day: the page must show it as "Mar 1969", with no day made up.
    entry.publishedDate = QStringLiteral("1969-03");
    entry.pageCount = 304;
    entry.series = QStringLiteral("Hainish Cycle");
    entry.seriesIndex = 4;
    entry.description = QStringLiteral(
        "A lone human emissary to Winter, an icebound planet whose people can choose their gender, sets out to "
        "bring it into a galactic union.");
    entry.notes = QStringLiteral("Read it again every winter.");
    // The entry has no cover address, and the page is expected to offer "book-add-cover". The
    // wishlist copy in the other test has one and must not show that control.
    const Book book = add(QStringLiteral("The Left Hand of Darkness"), BookList::library, entry);
    openPage(book);
    EXPECT_EQ(textOf(QStringLiteral("book-series")), QStringLiteral("Hainish Cycle · Book 4"));
    EXPECT_NE(item(QStringLiteral("book-status")), nullptr);
    EXPECT_NE(item(QStringLiteral("book-value-panel")), nullptr);
    EXPECT_NE(item(QStringLiteral("book-ownership")), nullptr);
    // The move to the Library and the price alert belong to wishlist copies. The other test checks
    // the same names the other way round.
    EXPECT_EQ(item(QStringLiteral("book-move-to-library")), nullptr);
    EXPECT_EQ(item(QStringLiteral("book-price-alert")), nullptr);
    EXPECT_NE(item(QStringLiteral("book-add-cover")), nullptr);
    EXPECT_EQ(textOf(QStringLiteral("detail-fact-value"), QStringLiteral("book-fact-length")),
              QStringLiteral("304 pages"));
    EXPECT_EQ(textOf(QStringLiteral("detail-fact-value"), QStringLiteral("book-fact-published")),
              QStringLiteral("Mar 1969"));
    // A screen reader hears every text of the page, and no empty heading.
    EXPECT_TRUE(test::noAccessibilityGaps(window));
    // Taken before any control is used, so the pictures show the copy as it was added, without a
    // rating or a value.
    shootAll(QStringLiteral("book-page-library"));

    // Rating and reading status.
    click(QStringLiteral("book-star-4"));
    // The stored rating is awaited first and the stars after it: the page's own model has to
    // follow what was saved.
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).rating == 4.0; }));
    ASSERT_TRUE(waitUntil([&] { return screen()->filledStars() == 4; }));
    click(QStringLiteral("book-status-reading"));
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).status == ReadingStatus::reading; }));

    // The value through the money editor.
    click(QStringLiteral("book-value-edit"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("money-editor-field")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("money-editor-title")), QStringLiteral("Your edition value"));
    // The popup's accessible name must match its visible title, so that a screen reader announces
    // the same thing a sighted reader sees.
    EXPECT_EQ(test::AccessibilityProbe::name(test::AccessibilityProbe::popupOf(item(QStringLiteral("money-editor-field")))),
              QStringLiteral("Your edition value"));
    type(QStringLiteral("money-editor-field"), QStringLiteral("25"));
    click(QStringLiteral("money-editor-save"));
    // An exact comparison of doubles is fine here, because 25.0 has an exact binary form. The same
    // goes for the 9.5 of the price alert.
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).estimatedValue == 25.0; }));
    ASSERT_TRUE(waitUntil([&] { return textOf(QStringLiteral("book-value-amount")) == QStringLiteral("$25.00"); }));

    // Shelf, location and tags.
    click(QStringLiteral("book-organize"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-shelf")) != nullptr; }));
    type(QStringLiteral("organization-shelf"), QStringLiteral("Den"));
    type(QStringLiteral("organization-location"), QStringLiteral("Top shelf"));
    click(QStringLiteral("organization-save"));
    ASSERT_TRUE(waitUntil([&] { return screen()->organizationText() == QStringLiteral("Den · Top shelf"); }));
    // The shelf name is read from the stored details, which are looked up by the copy's uuid and
    // not by its row id.
    EXPECT_EQ(test::runTask(BookSyncStore(*registry->facet<LibraryFacet>().database()).details(book.uuid))["shelfName"], "Den");

    // A loan returned, a sale reacquired, from the ownership row.
    MovementService movements(*registry->facet<LibraryFacet>().database());
    MovementDetails loan;
    loan.destination = QStringLiteral("Ana");
    loan.eventAt = QDateTime::currentDateTime();
    // The loan is written straight to the database, past the page. The page must notice the change
    // by itself and turn its ownership button into "Returned".
    test::runTask(movements.recordMovement(book.uuid, OwnershipState::loaned, loan));
    // One button carries all the ownership actions, so its label is awaited before each click. A
    // click made too early would start the action of the earlier state.
    ASSERT_TRUE(waitUntil([&] { return textOf(QStringLiteral("book-ownership-action")) == QStringLiteral("Returned"); }));
    click(QStringLiteral("book-ownership-action"));
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).ownershipState == OwnershipState::active; }));
    MovementDetails sale;
    sale.eventAt = QDateTime::currentDateTime();
    test::runTask(movements.recordMovement(book.uuid, OwnershipState::sold, sale));
    ASSERT_TRUE(waitUntil([&] { return textOf(QStringLiteral("book-ownership-action")) == QStringLiteral("Reacquire"); }));
    click(QStringLiteral("book-ownership-action"));
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).ownershipState == OwnershipState::active; }));
    // With the loan and the sale both closed, the button is back at "Track", the action for a copy
    // the reader holds.
    ASSERT_TRUE(waitUntil([&] { return textOf(QStringLiteral("book-ownership-action")) == QStringLiteral("Track"); }));

    // Removal, then Undo.
    click(QStringLiteral("book-remove"));
    // The first click only opens a confirmation. The copy is not removed until the dialog's own
    // button is pressed.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-action-remove")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("ui-dialog-message")),
              QStringLiteral("Remove \"The Left Hand of Darkness\" from your collection?"));
    click(QStringLiteral("ui-dialog-action-remove"));
    // Removal sets a flag and keeps the row, so reread still finds the copy. Undo then has only to
    // bring the flag back to false, which the last check waits for.
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).deleted; }));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-detail-screen")) == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("snack-bar-action")) != nullptr; }));
    click(QStringLiteral("snack-bar-action"));
    ASSERT_TRUE(waitUntil([&] { return !reread(book.id).deleted; }));
}

TEST_F(BookPageUi, AWishlistCopyEndToEnd)
{
    const QString isbn = FakeLookupServer::isbn13(202);
    // The lookup answer carries a buy link and a retail price. Those feed the Google Play row that
    // is expected first among the places to buy.
    fake.googleItems(isbn, {FakeLookupServer::volume(
                               isbn, QStringLiteral("Piranesi"), Json::object(),
                               {{"saleInfo",
                                 {{"buyLink", "https://play.google.com/store/books/details?id=piranesi"},
                                  {"retailPrice", {{"amount", 11.99}, {"currencyCode", "USD"}}}}}})});
    ManualBookEntry entry;
    entry.isbn = isbn;
    entry.authors = QStringLiteral("Susanna Clarke");
    // The picture is routed before the copy is stored, so its address already answers when the
    // page asks for it.
    fake.server().route("/covers/piranesi.png", test::HttpReply{200, bookPageCover(), "image/png", {}});
    entry.coverUrl = fake.server().url("/covers/piranesi.png").toString();
    const Book book = add(QStringLiteral("Piranesi"), BookList::wishlist, entry);
    openPage(book);
    EXPECT_NE(item(QStringLiteral("book-move-to-library")), nullptr);
    EXPECT_NE(item(QStringLiteral("book-price-alert")), nullptr);
    EXPECT_NE(item(QStringLiteral("book-organization")), nullptr);
    EXPECT_EQ(item(QStringLiteral("book-status")), nullptr);
    EXPECT_EQ(item(QStringLiteral("book-value-panel")), nullptr);
    EXPECT_EQ(item(QStringLiteral("book-ownership")), nullptr);
    EXPECT_EQ(item(QStringLiteral("book-add-cover")), nullptr);
    // Row 1 of the places to buy comes with the lookup.
    ASSERT_TRUE(waitUntil([&] {
        // The model's list and the drawn row are awaited together, since the row's item can appear
        // later than the entry behind it.
        return screen()->purchaseOptions().size() == 7 && item(QStringLiteral("purchase-option-0")) != nullptr;
    }));
    EXPECT_EQ(screen()->purchaseOptions().first().storeLabel(), QStringLiteral("Google Play Books"));
    shootAll(QStringLiteral("book-page-wishlist"));

    click(QStringLiteral("book-price-alert"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("money-editor-field")) != nullptr; }));
    EXPECT_EQ(textOf(QStringLiteral("money-editor-title")), QStringLiteral("Price alert"));
    // Typed with one decimal, stored as 9.5 and shown with two, as "$9.50".
    type(QStringLiteral("money-editor-field"), QStringLiteral("9.5"));
    click(QStringLiteral("money-editor-save"));
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).targetPrice == 9.5; }));
    ASSERT_TRUE(waitUntil([&] { return screen()->priceAlertSubtitle() == QStringLiteral("Notify at or below $9.50"); }));

    click(QStringLiteral("book-move-to-library"));
    ASSERT_TRUE(waitUntil([&] { return reread(book.id).list == BookList::library; }));
    // Moving the copy also closes its page, so the outcome is read from the stored list and from
    // the snack bar.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-detail-screen")) == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return textOf(QStringLiteral("snack-bar-text")) == QStringLiteral("Moved to Library"); }));
}
