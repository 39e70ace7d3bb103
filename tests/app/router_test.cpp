#include "app/route_table.h"
#include "app/router.h"
#include "features/feature_routes.h"
#include "support/model_tester.h"
#include "support/model_dump.h"
#include "support/ui/feature_routes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <iterator>

using namespace veltrane;

namespace {

// Every route of the table (its own location, an id of 42 where it takes
// one) and then these forms of them; each opens its page on one router,
// whose rows the golden file shows: the screen, its fields and its page. A
// new route shows up in the golden file by itself.
const char *const kLocationForms[] = {
    "/tracking?filter=current-loans",
    "/tracking?filter=Current-Loans",
    "/tracking?filter=overdue",
    "/library?filter=unrated",
    "/search?list=wishlist",
    // The comparison is exact: only "wishlist" selects the wishlist.
    "/scan?list=Wishlist",
    "/scan?list=wishlist",
    "/scan?list=",
    "/add?list=wishlist&isbn=9780441172719&edit=abc",
    "/add?edit=12",
    "/add?edit=12.5&isbn=",
    "/add?isbn=978%2D0%26x",
    "/book/007",
    "/book/-3",
    // A trailing slash names the same page.
    "/settings/",
};

QString ownLocation(const RouteDefinition &route)
{
    return QString(route.pattern).replace(QStringLiteral(":id"), QStringLiteral("42"));
}

// The routes' own locations in order ("/" first), then the forms.
QStringList routeLocations()
{
    QStringList locations;
    for (const RouteDefinition &route : RouteTable::routes())
        locations.append(ownLocation(route));
    locations.sort();
    for (const char *form : kLocationForms)
        locations.append(QString::fromUtf8(form));
    return locations;
}


TEST(RouteTable, ResolvesEveryRouteToItsScreenFieldsAndPage)
{
    const QStringList locations = routeLocations();
    ASSERT_EQ(locations.value(0), QStringLiteral("/"));
    Router router(locations.first());
    test::ModelTester tester(&router);
    for (qsizetype i = 1; i < locations.size(); ++i)
        router.push(locations[i]);
    ASSERT_EQ(router.depth(), int(locations.size()));
    EXPECT_TRUE(test::matchesGolden(
        test::dumpModel(router, {"location", "pattern", "screen", "found", "arguments", "pageSource", "pageProperties"}),
        QStringLiteral("app/golden/routes.txt")));
}

TEST(RouteTable, EveryRouteResolvesToItsOwnScreen)
{
    // The features register them; the patterns never overlap, so the order
    // they come in changes nothing.
    for (const RouteDefinition &route : RouteTable::routes()) {
        const RouteMatch match = RouteTable::match(ownLocation(route));
        EXPECT_TRUE(match.found) << route.pattern.toStdString();
        EXPECT_EQ(match.pattern, route.pattern);
        EXPECT_EQ(match.screen, route.screen) << route.pattern.toStdString();
    }
}

TEST(RouteTable, AScreenBuiltLaterReplacesItsPlaceholderWithOneRegistration)
{
    const qsizetype before = RouteTable::routes().size();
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
    EXPECT_EQ(count, before);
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
    test::ModelTester tester(&router);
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
    test::ModelTester tester(&router);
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
        test::ModelTester tester(&router);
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
