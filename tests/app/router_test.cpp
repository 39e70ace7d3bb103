#include "app/route_table.h"
#include "app/router.h"
#include "features/feature_routes.h"
#include "support/ui/feature_routes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

struct RouteCase {
    const char *location;
    const char *screen;
    QVariantMap arguments;
};

void PrintTo(const RouteCase &c, std::ostream *os)
{
    *os << c.location;
}

class RouteTableCases : public ::testing::TestWithParam<RouteCase> {};

const QVariant none;

// Every route of the table, with the fields its screen is built with.
const RouteCase kRouteCases[] = {
    {"/", "HomeShell", {}},
    {"/account", "AccountScreen", {}},
    {"/series", "SeriesScreen", {}},
    {"/stats", "StatsScreen", {}},
    {"/tracking", "TrackingScreen", {{"currentLoansOnly", false}}},
    {"/tracking?filter=current-loans", "TrackingScreen", {{"currentLoansOnly", true}}},
    {"/tracking?filter=Current-Loans", "TrackingScreen", {{"currentLoansOnly", false}}},
    {"/tracking?filter=overdue", "TrackingScreen", {{"currentLoansOnly", false}}},
    {"/library",
     "ShelfScreen",
     {{"title", "Library"},
      {"list", "library"},
      {"emptyIcon", QUrl("qrc:/assets/icons/menu_book_outlined.svg")},
      {"emptyTitle", "Your library is waiting"},
      {"emptyMessage", "Add a book to begin."},
      {"filter", none}}},
    {"/library?filter=unrated",
     "ShelfScreen",
     {{"title", "Library"},
      {"list", "library"},
      {"emptyIcon", QUrl("qrc:/assets/icons/menu_book_outlined.svg")},
      {"emptyTitle", "Your library is waiting"},
      {"emptyMessage", "Add a book to begin."},
      {"filter", "unrated"}}},
    {"/backup", "BackupScreen", {}},
    {"/import", "ImportPreviewScreen", {}},
    {"/scan-batch", "ScanBatchScreen", {}},
    {"/inbox", "InboxScreen", {}},
    {"/settings", "SettingsScreen", {}},
    {"/tools", "CollectionToolsScreen", {}},
    {"/welcome", "WelcomeScreen", {}},
    {"/search", "BookSearchScreen", {{"list", "library"}}},
    {"/search?list=wishlist", "BookSearchScreen", {{"list", "wishlist"}}},
    // The comparison is exact: only "wishlist" selects the wishlist.
    {"/scan", "ScanScreen", {{"list", "library"}}},
    {"/scan?list=Wishlist", "ScanScreen", {{"list", "library"}}},
    {"/scan?list=wishlist", "ScanScreen", {{"list", "wishlist"}}},
    {"/scan?list=", "ScanScreen", {{"list", "library"}}},
    {"/add", "AddEditBookScreen", {{"list", "library"}, {"isbn", none}, {"edit", none}}},
    {"/add?list=wishlist&isbn=9780441172719&edit=abc",
     "AddEditBookScreen",
     {{"list", "wishlist"}, {"isbn", "9780441172719"}, {"edit", none}}},
    {"/add?edit=12", "AddEditBookScreen", {{"list", "library"}, {"isbn", none}, {"edit", qint64(12)}}},
    {"/add?edit=12.5&isbn=", "AddEditBookScreen", {{"list", "library"}, {"isbn", ""}, {"edit", none}}},
    {"/add?isbn=978%2D0%26x", "AddEditBookScreen", {{"list", "library"}, {"isbn", "978-0&x"}, {"edit", none}}},
    {"/book/42", "BookDetailScreen", {{"id", qint64(42)}}},
    {"/book/007", "BookDetailScreen", {{"id", qint64(7)}}},
    {"/book/-3", "BookDetailScreen", {{"id", qint64(-3)}}},
    // A trailing slash names the same page.
    {"/settings/", "SettingsScreen", {}},
};

TEST_P(RouteTableCases, ResolvesScreenAndFields)
{
    const RouteCase &c = GetParam();
    const RouteMatch match = RouteTable::match(QString::fromUtf8(c.location));
    EXPECT_TRUE(match.found);
    EXPECT_EQ(match.screen, QString::fromUtf8(c.screen));
    EXPECT_EQ(match.arguments.keys(), c.arguments.keys());
    for (auto it = c.arguments.begin(); it != c.arguments.end(); ++it) {
        const QVariant got = match.arguments.value(it.key());
        EXPECT_EQ(got.isNull(), it.value().isNull()) << it.key().toStdString();
        if (!it.value().isNull()) {
            EXPECT_EQ(got, it.value()) << it.key().toStdString() << " = " << got.toString().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllRoutes, RouteTableCases, ::testing::ValuesIn(kRouteCases));

TEST(RouteTable, HasTheSeventeenRoutes)
{
    // The features register them; the patterns never overlap, so the order
    // they come in changes nothing.
    QStringList patterns;
    for (const RouteDefinition &route : RouteTable::routes())
        patterns.append(route.pattern);
    patterns.sort();
    QStringList expected{"/", "/account", "/series", "/stats", "/tracking", "/library", "/backup",
                         "/import", "/scan-batch", "/inbox", "/settings", "/tools", "/welcome",
                         "/search", "/scan", "/add", "/book/:id"};
    expected.sort();
    EXPECT_EQ(patterns, expected);
    // Every route resolves to its own screen.
    for (const RouteDefinition &route : RouteTable::routes()) {
        const QString location = QString(route.pattern).replace(QStringLiteral(":id"), QStringLiteral("1"));
        EXPECT_EQ(RouteTable::match(location).screen, route.screen) << location.toStdString();
    }
}

TEST(RouteTable, AScreenBuiltLaterReplacesItsPlaceholderWithOneRegistration)
{
    RouteTable::add({QStringLiteral("/tools"), QStringLiteral("CollectionToolsScreen"), QUrl(), {}});
    ASSERT_TRUE(RouteTable::isPlaceholder(QStringLiteral("CollectionToolsScreen")));
    const QUrl file(QStringLiteral("qrc:/Veltrane/features/tools/CollectionToolsScreen.qml"));
    RouteTable::add({QStringLiteral("/tools"), QStringLiteral("CollectionToolsScreen"), file,
                     [](const RouteParameters &p) -> std::optional<QVariantMap> {
                         return QVariantMap{{QStringLiteral("section"), p.queryValue(QStringLiteral("section"))
                                                                            .value_or(QStringLiteral("all"))}};
                     }});
    const PageSpec page = RouteTable::page(RouteTable::match(QStringLiteral("/tools?section=theme")));
    const qsizetype count = RouteTable::routes().size();
    // Back to the application's own table before anything can fail.
    registerFeatureRoutes();

    EXPECT_EQ(page.source, file);
    EXPECT_EQ(page.properties, (QVariantMap{{QStringLiteral("section"), QStringLiteral("theme")}}));
    EXPECT_EQ(count, 17);
    EXPECT_FALSE(RouteTable::isPlaceholder(QStringLiteral("CollectionToolsScreen")));
}

TEST(RouteTable, UnknownPathsAndBadIdsShowNotFound)
{
    for (const char *location : {"", "library", "/nope", "/book", "/book/", "/book/abc", "/book/12x", "/book/ 1",
                                 "/book/0x10", "/book/1.0", "/book/99999999999999999999", "/book/1/extra",
                                 "//", "/library//", "/Library", "/scan/batch", "?list=wishlist"}) {
        const RouteMatch match = RouteTable::match(QString::fromUtf8(location));
        EXPECT_FALSE(match.found) << location;
        EXPECT_EQ(match.screen, QStringLiteral("NotFoundPage")) << location;
        const PageSpec page = RouteTable::page(match);
        EXPECT_EQ(page.source, QUrl(QStringLiteral("qrc:/Veltrane/app/NotFoundPage.qml")));
        EXPECT_EQ(page.properties.value(QStringLiteral("location")).toString(), QString::fromUtf8(location));
    }
}

TEST(RouteTable, DecimalParsing)
{
    EXPECT_EQ(RouteTable::parseDecimal(QStringLiteral("0")), 0);
    EXPECT_EQ(RouteTable::parseDecimal(QStringLiteral("+5")), 5);
    EXPECT_EQ(RouteTable::parseDecimal(QStringLiteral("9223372036854775807")), std::numeric_limits<qint64>::max());
    for (const char *bad : {"", " 1", "1 ", "1e3", "0x1", "--1", "+", "١٢", "9223372036854775808"})
        EXPECT_FALSE(RouteTable::parseDecimal(QString::fromUtf8(bad))) << bad;
}

TEST(RouteTable, BuildsLocationsThatParseBack)
{
    EXPECT_EQ(RouteTable::location(QStringLiteral("/scan"), {{QStringLiteral("list"), QStringLiteral("wishlist")}}),
              QStringLiteral("/scan?list=wishlist"));
    EXPECT_EQ(RouteTable::location(QStringLiteral("/stats")), QStringLiteral("/stats"));
    const QString add = RouteTable::location(
        QStringLiteral("/add"),
        {{QStringLiteral("list"), QStringLiteral("wishlist")}, {QStringLiteral("isbn"), QStringLiteral("12&edit=3 #")}});
    EXPECT_EQ(add.count(QLatin1Char('&')), 1) << add.toStdString();
    const RouteMatch match = RouteTable::match(add);
    EXPECT_EQ(match.arguments.value(QStringLiteral("isbn")).toString(), QStringLiteral("12&edit=3 #"));
    EXPECT_TRUE(match.arguments.value(QStringLiteral("edit")).isNull());
    EXPECT_EQ(Router::buildLocation(QStringLiteral("/library"), {{QStringLiteral("filter"), QStringLiteral("reading")}}),
              QStringLiteral("/library?filter=reading"));
}

TEST(RouteTable, PlaceholderPagesCarryScreenLocationAndFields)
{
    // A route registered without its file opens the placeholder page.
    RouteTable::add({QStringLiteral("/tools"), QStringLiteral("CollectionToolsScreen"), QUrl(), {}});
    const PageSpec planned = RouteTable::page(RouteTable::match(QStringLiteral("/tools")));
    // Back to the application's own table before anything can fail.
    registerFeatureRoutes();
    EXPECT_EQ(planned.source, QUrl(QStringLiteral("qrc:/Veltrane/app/RoutePlaceholderPage.qml")));
    EXPECT_EQ(planned.properties.value(QStringLiteral("screen")).toString(), QStringLiteral("CollectionToolsScreen"));
    EXPECT_EQ(planned.properties.value(QStringLiteral("location")).toString(), QStringLiteral("/tools"));

    const PageSpec tracking = RouteTable::page(RouteTable::match(QStringLiteral("/tracking?filter=current-loans")));
    EXPECT_EQ(tracking.source, QUrl(QStringLiteral("qrc:/Veltrane/features/tracking/TrackingScreen.qml")));
    EXPECT_TRUE(tracking.properties.value(QStringLiteral("currentLoansOnly")).toBool());

    // Built screens get their fields as properties.
    const PageSpec shelf = RouteTable::page(RouteTable::match(QStringLiteral("/library?filter=reading")));
    EXPECT_EQ(shelf.source, QUrl(QStringLiteral("qrc:/Veltrane/features/shelf/ShelfScreen.qml")));
    EXPECT_EQ(shelf.properties.value(QStringLiteral("filter")).toString(), QStringLiteral("reading"));
    EXPECT_EQ(shelf.properties.value(QStringLiteral("title")).toString(), QStringLiteral("Library"));
    const PageSpec home = RouteTable::page(RouteTable::match(QStringLiteral("/")));
    EXPECT_EQ(home.source, QUrl(QStringLiteral("qrc:/Veltrane/features/shell/HomeShell.qml")));
    // QML keeps "id" for itself: the book's row id reaches its page as routeId.
    const PageSpec book = RouteTable::page(RouteTable::match(QStringLiteral("/book/42")));
    EXPECT_EQ(book.source, QUrl(QStringLiteral("qrc:/Veltrane/features/book/BookDetailScreen.qml")));
    EXPECT_EQ(book.properties, (QVariantMap{{QStringLiteral("routeId"), qint64(42)}}));
}

TEST(Router, PushPopAndGo)
{
    Router router;
    QSignalSpy inserted(&router, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&router, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&router, &QAbstractItemModel::modelReset);

    ASSERT_EQ(router.depth(), 1);
    EXPECT_EQ(router.currentScreen(), QStringLiteral("HomeShell"));
    EXPECT_FALSE(router.canPop());
    EXPECT_FALSE(router.pop());  // the root page stays
    EXPECT_EQ(router.depth(), 1);

    const int rootKey = router.top().key;
    router.push(QStringLiteral("/scan?list=wishlist"));
    router.push(QStringLiteral("/book/nope"));
    EXPECT_EQ(router.depth(), 3);
    EXPECT_EQ(inserted.size(), 2);
    EXPECT_EQ(router.currentScreen(), QStringLiteral("NotFoundPage"));
    EXPECT_TRUE(router.pop());
    EXPECT_EQ(router.currentLocation(), QStringLiteral("/scan?list=wishlist"));
    EXPECT_EQ(removed.size(), 1);
    // The page below keeps its identity (the view keeps its state).
    EXPECT_EQ(router.pages().first().key, rootKey);

    const QModelIndex top = router.index(router.depth() - 1);
    EXPECT_EQ(router.data(top, Router::ScreenRole).toString(), QStringLiteral("ScanScreen"));
    EXPECT_EQ(router.data(top, Router::SourceRole).toUrl(),
              QUrl(QStringLiteral("qrc:/Veltrane/features/scan/ScanScreen.qml")));

    // Going replaces the whole stack, the root included.
    router.go(QStringLiteral("/"));
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(router.depth(), 1);
    EXPECT_NE(router.top().key, rootKey);
    EXPECT_EQ(router.currentScreen(), QStringLiteral("HomeShell"));

    router.pushPage(QUrl(QStringLiteral("qrc:/Veltrane/features/sync/SyncConflictsScreen.qml")));
    EXPECT_EQ(router.currentScreen(), QStringLiteral("SyncConflictsScreen"));
    EXPECT_TRUE(router.pop());
}

// A screen hears of its own pop while its page still stands; a refused pop
// and a go (which replaces the stack) say nothing.
TEST(Router, TellsOfAPopBeforeThePageGoes)
{
    Router router;
    RouterNavigator navigator(&router);
    QStringList heard;
    QObject::connect(&navigator, &Navigator::aboutToPop, [&](const QString &location) {
        heard << QStringLiteral("%1 at depth %2").arg(location).arg(router.depth());
    });
    EXPECT_FALSE(navigator.pop());
    router.push(QStringLiteral("/welcome"));
    router.push(QStringLiteral("/scan?list=wishlist"));
    EXPECT_TRUE(navigator.pop());
    EXPECT_TRUE(router.pop());
    router.push(QStringLiteral("/settings"));
    router.go(QStringLiteral("/"));
    EXPECT_EQ(heard, QStringList({"/scan?list=wishlist at depth 3", "/welcome at depth 2"}));
}

// A pushed page tells its pusher once it has left the stack, by a pop or a
// go, after the stack changed; never twice, and never once the router is gone.
TEST(Router, TellsAPusherWhenItsPageCloses)
{
    QStringList closed;
    const auto note = [&](const QString &what, Router &router) {
        return [&closed, &router, what] { closed << QStringLiteral("%1 at depth %2").arg(what).arg(router.depth()); };
    };
    {
        Router router;
        RouterNavigator navigator(&router);
        navigator.pushThen(QStringLiteral("/book/7"), note(QStringLiteral("book"), router));
        navigator.pushScreenThen(QStringLiteral("SyncConflictsScreen"), note(QStringLiteral("conflicts"), router));
        router.push(QStringLiteral("/settings"));
        EXPECT_TRUE(navigator.pop()); // a page pushed without a completion
        EXPECT_TRUE(closed.isEmpty());
        EXPECT_TRUE(navigator.pop());
        EXPECT_EQ(closed, QStringList({"conflicts at depth 2"}));

        navigator.pushThen(QStringLiteral("/backup"), note(QStringLiteral("backup"), router));
        router.go(QStringLiteral("/"));
        EXPECT_EQ(closed, QStringList({"conflicts at depth 2", "backup at depth 1", "book at depth 1"}));
        EXPECT_FALSE(navigator.pop());
        router.go(QStringLiteral("/settings"));
        EXPECT_EQ(closed.size(), 3);

        navigator.pushThen(QStringLiteral("/book/8"), note(QStringLiteral("left open"), router));
    }
    EXPECT_EQ(closed.size(), 3);
}

TEST(Router, StartsAtTheInitialRoute)
{
    EXPECT_EQ(Router().currentLocation(), QStringLiteral("/"));
    EXPECT_EQ(Router(QString()).currentLocation(), QStringLiteral("/"));
    EXPECT_EQ(Router(QStringLiteral("/settings")).currentScreen(), QStringLiteral("SettingsScreen"));
}

} // namespace
