// The inbox in the real application under Xvfb, on the local library: empty,
// then with 53 stored notifications of which some are unread (a page and
// one more), a read mark from a row's button, the second page through the
// pager, and a tap that opens the copy a notification names; pictures of the
// empty inbox and of a page at three widths in both themes.
#include "data/db/app_database.h"
#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/feeds/notification_service.h"
#include "data/models/book.h"
#include "features/inbox/inbox_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "util/async.h"
#include "util/json.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// 2024-06-15T12:00:00Z.
constexpr qint64 kInboxCreatedAt = 1718452800000;

// A null item gives an empty string, so a wait can poll for an element that is not built yet, and
// a missing one shows up as a failed comparison and not as a crash.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

class InboxScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        ASSERT_TRUE(openWindow({.library = QStringLiteral("local-v1")}));
    }

    // The model comes from the item's "shell" property. The result is null while the item is not
    // visible, and also when the property holds some other type.
    HomeShellModel *homeShell() const
    {
        QQuickItem *shell = visibleItem(window, QStringLiteral("home-shell"));
        return shell ? shell->property("shell").value<HomeShellModel *>() : nullptr;
    }
    // Looked up anew on each call and null until the page is shown, so the waits below test the
    // pointer before they use it.
    InboxScreenModel *inbox() const
    {
        QQuickItem *page = visibleItem(window, QStringLiteral("inbox-screen"));
        return page ? page->property("screen").value<InboxScreenModel *>() : nullptr;
    }

    // Goes from the app item to its model and on to the router by property name. If one link is
    // missing the result is an empty string, which matches no expected path, so a wait simply goes
    // on.
    QString location() const
    {
        QQuickItem *app = visibleItem(window, QStringLiteral("veltrane-app"));
        QObject *model = app ? app->property("model").value<QObject *>() : nullptr;
        QObject *router = model ? model->property("router").value<QObject *>() : nullptr;
        return router ? router->property("currentLocation").toString() : QString();
    }

    void shootAll(const QString &prefix)
    {
        // The pointer is parked just inside the lower left corner, away from the place of the last
        // click, so that a hover there does not colour the pictures. The height is read inside the
        // callback, so the corner fits the window's size at that moment.
        shootEveryLook(prefix, 800, [this] { QTest::mouseMove(window, QPoint(2, window->height() - 2)); });
    }

    // The newest first: the price update of a copy on the shelf, a series
    // update with every detail, one without a title, then 50 older ones.
    void fillInbox(const QString &duneUuid)
    {
        Json list = Json::array();
        // The bookUuid ties this row to the stored copy; the tap at the end of the test relies on
        // it.
        list.push_back({{"id", "price-dune"},
                        {"revision", 1000},
                        {"createdAt", kInboxCreatedAt},
                        {"type", "price_drop"},
                        {"bookUuid", toStd(duneUuid)},
                        {"payload",
                         {{"title", "Dune is cheaper"},
                          {"message", "The paperback fell to $7.99, below your target of $9.00."},
                          {"source", "Northwind Books"}}}});
        list.push_back({{"id", "series-next"},
                        {"revision", 999},
                        {"createdAt", kInboxCreatedAt - 86400000},
                        {"type", "series_new"},
                        {"payload",
                         {{"title", "A new Earthsea book"},
                          {"message", "A volume you do not have yet is listed."},
                          {"series", "Earthsea Cycle"},
                          {"candidate", {{"publishedDate", "2024-03-05"}}},
                          {"source", "Open Library"}}}});
        // There is no payload at all, so the title shown has to come from the type: the test
        // expects "Price update".
        list.push_back({{"id", "untitled-price"},
                        {"revision", 998},
                        {"createdAt", kInboxCreatedAt - 2 * 86400000},
                        {"type", "price_drop"}});
        // These carry readAt, so only the three above count as unread. The LL keeps the product in
        // 64 bits: from i = 15 on, 25 days are 2,160,000,000 ms, more than a 32-bit int holds.
        // Dates fall as i grows while revisions rise, from 100 at 10 days back to 149 at 59 days
        // back.
        for (int i = 0; i < 50; ++i)
            list.push_back({{"id", "older-" + std::to_string(i)},
                            {"revision", 100 + i},
                            {"createdAt", kInboxCreatedAt - (10 + i) * 86400000LL},
                            {"type", "series_new"},
                            {"readAt", kInboxCreatedAt},
                            {"payload", {{"title", "Series news " + std::to_string(i)}, {"series", "Discworld"}}}});
        // The list is captured by value, so the transaction owns its data however late it runs.
        // runTask waits for the end, so the rows are stored when this returns, but the page may
        // still have to catch up.
        test::runTask(toTask(registry->facet<LibraryFacet>().database()->transaction(
            [page = Json{{"notifications", list}}](Connection &c) { NotificationService::persistPage(c, page); })));
    }
};

} // namespace

// The steps build on one another: the unread count, the shown page and the row numbers each follow
// from what was done before, so a step moved or added changes the numbers expected later.
TEST_F(InboxScreenUi, AnEmptyInboxThenAPageWithReadMarksAndTheWayToACopy)
{
    homeShell()->context()->push(QStringLiteral("/inbox"));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("inbox-empty")) != nullptr; }));
    EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("page-title"))), QStringLiteral("Inbox"));
    EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("page-eyebrow"))), QStringLiteral("UPDATES"));
    EXPECT_EQ(textOf(visibleItem(visibleItem(window, QStringLiteral("inbox-empty")), QStringLiteral("designed-empty-title"))),
              QStringLiteral("You’re all caught up"));
    // One page and nothing more: no pager.
    EXPECT_EQ(visibleItem(window, QStringLiteral("feed-pager-next")), nullptr);
    shootAll(QStringLiteral("inbox-empty"));

    // The uuid is not passed in, so it is read back by row id within the same transaction.
    const QString duneUuid = test::runTask(toTask(registry->facet<LibraryFacet>().database()->transaction([](Connection &c) {
        const qint64 id = BooksTable::insertBook(c, BooksCompanion::insert(QStringLiteral("Dune"), BookList::library, false, {}));
        return BooksTable::getById(c, id)->uuid;
    })));
    // The notification names the copy by uuid but the book page's path uses the row id, so both
    // are needed.
    const qint64 duneId = test::runTask(toTask(registry->facet<LibraryFacet>().database()->getByUuid(duneUuid)))->id;
    fillInbox(duneUuid);
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("inbox-row-2")) != nullptr; }));
    // 3 rows without readAt and 50 with it make 53.
    EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("inbox-summary"))), QStringLiteral("3 unread of 53 updates"));
    QQuickItem *untitled = visibleItem(window, QStringLiteral("inbox-row-2"));
    EXPECT_EQ(textOf(visibleItem(untitled, QStringLiteral("inbox-row-title"))), QStringLiteral("Price update"));
    EXPECT_EQ(textOf(visibleItem(window, QStringLiteral("feed-pager-range"))), QStringLiteral("1–50 of 53"));

    // "Mark as read" on the series update: it reads "Saved" and loses its button.
    QQuickItem *series = visibleItem(window, QStringLiteral("inbox-row-1"));
    clickCentre(visibleItem(series, QStringLiteral("inbox-row-mark-read")));
    // The row is looked up again on each poll, because the list may replace its items when the
    // mark is stored.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *row = visibleItem(window, QStringLiteral("inbox-row-1"));
        return textOf(visibleItem(row, QStringLiteral("inbox-row-outcome"))) == QStringLiteral("Saved")
               && visibleItem(row, QStringLiteral("inbox-row-mark-read")) == nullptr;
    }));
    ASSERT_TRUE(waitUntil([&] {
        return textOf(visibleItem(window, QStringLiteral("inbox-summary"))) == QStringLiteral("2 unread of 53 updates");
    }));
    shootAll(QStringLiteral("inbox-page"));

    // The second page, then back.
    clickCentre(visibleItem(window, QStringLiteral("feed-pager-next")));
    // Pages count from 0, so 1 is the second page, with the 53 - 50 = 3 rows left over.
    ASSERT_TRUE(waitUntil([&] { return inbox() && inbox()->shownPage() == 1 && inbox()->rowCount() == 3; }));
    // The label is waited for on its own, since it may follow the model a little later.
    ASSERT_TRUE(waitUntil([&] { return textOf(visibleItem(window, QStringLiteral("feed-pager-range"))) == QStringLiteral("51–53 of 53"); }));
    clickCentre(visibleItem(window, QStringLiteral("feed-pager-previous")));
    // The price update is on the first page, so the tap below needs that page back.
    ASSERT_TRUE(waitUntil([&] { return inbox() && inbox()->shownPage() == 0 && inbox()->rowCount() == 50; }));

    // A tap on the price update opens its copy's page.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("inbox-row-0")) != nullptr; }));
    // The click goes to the title, clear of the row's own button.
    clickCentre(visibleItem(visibleItem(window, QStringLiteral("inbox-row-0")), QStringLiteral("inbox-row-title")));
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/book/%1").arg(duneId); }))
        << location().toStdString();
}
