#include "app/router.h"
#include "app/veltrane_app_model.h"
#include "features/shell/home_shell_model.h"
#include "support/async.h"
#include "support/ui/fake_view_services.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::FakeViewServices;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

class HomeShellModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.setServices(&services);
        app.componentComplete();
        shell = std::make_unique<HomeShellModel>();
        shell->setApp(&app);
        shell->setPlatform(QStringLiteral("windows"));
        shell->componentComplete();
    }

    Router &router() { return *app.router(); }

    FakeViewServices services;
    VeltraneAppModel app;
    std::unique_ptr<HomeShellModel> shell;
};

TEST(HomeShellLayout, ChosenByWidthAndPlatform)
{
    struct Case {
        qreal width;
        const char *platform;
        HomeShellModel::Layout layout;
    };
    const Case cases[] = {
        {859, "windows", HomeShellModel::Rail},      {860, "windows", HomeShellModel::Desktop},
        {1280, "linux", HomeShellModel::Desktop},    {860, "macos", HomeShellModel::Desktop},
        {640, "windows", HomeShellModel::Rail},      {639, "windows", HomeShellModel::BottomBar},
        {0, "linux", HomeShellModel::BottomBar},     {1280, "android", HomeShellModel::Rail},
        {420, "ios", HomeShellModel::BottomBar},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HomeShellModel::layoutFor(c.width, QString::fromUtf8(c.platform)), c.layout)
            << c.width << " " << c.platform;
}

TEST_F(HomeShellModelTest, TabsScanButtonAndInsightsVisit)
{
    shell->setWidth(420);
    ASSERT_EQ(shell->layout(), HomeShellModel::BottomBar);
    EXPECT_EQ(shell->selectedTab(), HomeShellModel::LibraryTab);
    EXPECT_FALSE(shell->insightsVisited());
    EXPECT_TRUE(shell->scanButtonShown());
    EXPECT_EQ(shell->scanTooltip(), QStringLiteral("Scan a book into your library"));

    shell->selectTab(HomeShellModel::WishlistTab);
    EXPECT_EQ(shell->scanTooltip(), QStringLiteral("Scan a book into your wishlist"));
    shell->scan();
    EXPECT_EQ(router().currentLocation(), QStringLiteral("/scan?list=wishlist"));
    EXPECT_EQ(router().top().match.arguments.value(QStringLiteral("list")).toString(), QStringLiteral("wishlist"));
    router().pop();

    // No scan button on the Insights tab of the bottom bar; the rail keeps it.
    QSignalSpy scanShown(shell.get(), &HomeShellModel::scanButtonShownChanged);
    shell->selectTab(HomeShellModel::InsightsTab);
    EXPECT_TRUE(shell->insightsVisited());
    EXPECT_FALSE(shell->scanButtonShown());
    EXPECT_EQ(scanShown.size(), 1);
    shell->setWidth(700);
    EXPECT_EQ(shell->layout(), HomeShellModel::Rail);
    EXPECT_TRUE(shell->scanButtonShown());
    shell->scan();
    EXPECT_EQ(router().currentLocation(), QStringLiteral("/scan?list=library"));

    // Tab and visit survive every change of layout; the visit stays.
    shell->selectTab(HomeShellModel::LibraryTab);
    shell->setWidth(1280);
    shell->setWidth(420);
    EXPECT_EQ(shell->selectedTab(), HomeShellModel::LibraryTab);
    EXPECT_TRUE(shell->insightsVisited());

    shell->selectTab(7);
    shell->selectTab(-1);
    EXPECT_EQ(shell->selectedTab(), HomeShellModel::LibraryTab);
}

TEST_F(HomeShellModelTest, TabPagesCarryTheirShelfFields)
{
    const QVariantMap library = shell->tabPage(HomeShellModel::LibraryTab).value(QStringLiteral("properties")).toMap();
    EXPECT_EQ(library.value(QStringLiteral("title")).toString(), QStringLiteral("My Library"));
    EXPECT_EQ(library.value(QStringLiteral("list")).toString(), QStringLiteral("library"));
    EXPECT_EQ(library.value(QStringLiteral("emptyTitle")).toString(), QStringLiteral("Your library is empty"));
    EXPECT_EQ(library.value(QStringLiteral("emptyMessage")).toString(),
              QStringLiteral("Tap Scan to add a book by its barcode, or search for it by title."));
    const QVariantMap wishlist = shell->tabPage(HomeShellModel::WishlistTab).value(QStringLiteral("properties")).toMap();
    EXPECT_EQ(wishlist.value(QStringLiteral("title")).toString(), QStringLiteral("Wishlist"));
    EXPECT_EQ(wishlist.value(QStringLiteral("list")).toString(), QStringLiteral("wishlist"));
    EXPECT_EQ(wishlist.value(QStringLiteral("emptyIcon")).toUrl(), QUrl(QStringLiteral("qrc:/assets/icons/favorite_outlined.svg")));
    EXPECT_EQ(wishlist.value(QStringLiteral("emptyTitle")).toString(), QStringLiteral("No wishes yet"));
    EXPECT_EQ(wishlist.value(QStringLiteral("emptyMessage")).toString(),
              QStringLiteral("Scan books while you browse in a store, or add them manually to your wishlist."));
    const QVariantMap insights = shell->tabPage(HomeShellModel::InsightsTab).value(QStringLiteral("properties")).toMap();
    EXPECT_EQ(insights.value(QStringLiteral("screen")).toString(), QStringLiteral("StatsScreen"));
}

TEST_F(HomeShellModelTest, DesktopScanAndFindFollowTheWishlist)
{
    shell->setWidth(1280);
    ASSERT_EQ(shell->layout(), HomeShellModel::Desktop);
    EXPECT_FALSE(shell->scanButtonShown());
    struct Case {
        HomeShellModel::MacDestination destination;
        const char *list;
        const char *label;
    };
    for (const Case &c : {Case{HomeShellModel::Library, "library", "Scan or add books"},
                          Case{HomeShellModel::Wishlist, "wishlist", "Scan into wishlist"},
                          Case{HomeShellModel::Tracking, "library", "Scan or add books"},
                          Case{HomeShellModel::Settings, "library", "Scan or add books"}}) {
        shell->selectDestination(c.destination);
        EXPECT_EQ(shell->desktopScanLabel(), QString::fromUtf8(c.label));
        shell->desktopScan();
        EXPECT_EQ(router().currentLocation(), QStringLiteral("/scan?list=") + QString::fromUtf8(c.list));
        router().pop();
        shell->desktopFind();
        EXPECT_EQ(router().currentLocation(), QStringLiteral("/search?list=") + QString::fromUtf8(c.list));
        router().pop();
    }
}

TEST_F(HomeShellModelTest, DesktopPagesAndSelectionLifetime)
{
    shell->setWidth(1280);
    auto pageOf = [&] { return shell->desktopPage().value(QStringLiteral("properties")).toMap(); };
    EXPECT_EQ(shell->destination(), HomeShellModel::Library);
    EXPECT_EQ(pageOf().value(QStringLiteral("title")).toString(), QStringLiteral("My Library"));
    EXPECT_EQ(pageOf().value(QStringLiteral("emptyTitle")).toString(), QStringLiteral("Your first shelf is ready."));
    EXPECT_EQ(pageOf().value(QStringLiteral("emptyMessage")).toString(),
              QStringLiteral("Add a book here, or scan it in the Veltrane mobile app. It will appear in both places."));

    QSignalSpy changed(shell.get(), &HomeShellModel::destinationChanged);
    shell->selectDestination(HomeShellModel::Wishlist);
    shell->selectDestination(HomeShellModel::Wishlist);  // the same page stays
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(pageOf().value(QStringLiteral("title")).toString(), QStringLiteral("Books worth sharing."));
    EXPECT_EQ(pageOf().value(QStringLiteral("emptyTitle")).toString(), QStringLiteral("Your wishlist is waiting."));
    EXPECT_EQ(pageOf().value(QStringLiteral("emptyMessage")).toString(),
              QStringLiteral("Save books you would love to read, then share the list with friends and family."));

    shell->selectDestination(HomeShellModel::Tracking);
    EXPECT_EQ(pageOf().value(QStringLiteral("screen")).toString(), QStringLiteral("TrackingScreen"));
    EXPECT_EQ(pageOf().value(QStringLiteral("parameters")).toMap().value(QStringLiteral("currentLoansOnly")), false);
    const char *screens[] = {"StatsScreen", "SeriesScreen", "CollectionToolsScreen", "AccountScreen", "SettingsScreen"};
    int next = HomeShellModel::Insights;
    for (const char *screen : screens) {
        shell->selectDestination(next++);
        EXPECT_EQ(pageOf().value(QStringLiteral("screen")).toString(), QString::fromUtf8(screen));
    }

    // Narrowing below 860 removes the desktop shell and its selection.
    shell->setWidth(859);
    EXPECT_EQ(shell->layout(), HomeShellModel::Rail);
    shell->setWidth(900);
    EXPECT_EQ(shell->destination(), HomeShellModel::Library);
}

TEST_F(HomeShellModelTest, WelcomeGuideOpensWhileNotSeen)
{
    shell->setWidth(1280);
    shell->firstFrameShown();
    ASSERT_TRUE(waitUntil([&] { return router().depth() == 2; }));
    EXPECT_EQ(router().currentScreen(), QStringLiteral("WelcomeScreen"));
    EXPECT_TRUE(shell->welcomeOpened());
    // Once per shell.
    router().pop();
    shell->firstFrameShown();
    settleEvents();
    EXPECT_EQ(services.welcomeReads, 1);
    EXPECT_EQ(router().depth(), 1);
}

TEST_F(HomeShellModelTest, WelcomeGuideStaysClosed)
{
    struct Case {
        const char *name;
        bool seen;
        bool readFails;
        const char *platform;
    };
    for (const Case &c : {Case{"seen", true, false, "windows"}, Case{"macOS", false, false, "macos"},
                          Case{"unreadable", false, true, "linux"}}) {
        services.welcomeSeen = c.seen;
        services.readWelcomeFails = c.readFails;
        HomeShellModel fresh;
        fresh.setApp(&app);
        fresh.setPlatform(QString::fromUtf8(c.platform));
        fresh.componentComplete();
        fresh.firstFrameShown();
        settleEvents();
        EXPECT_EQ(router().depth(), 1) << c.name;
        EXPECT_FALSE(fresh.welcomeOpened()) << c.name;
    }
}

TEST_F(HomeShellModelTest, NoGuideWhenTheShellWentDuringTheRead)
{
    services.holdWelcome = true;
    shell->firstFrameShown();
    EXPECT_EQ(services.welcomeReads, 1);
    shell.reset();
    services.releaseWelcome();
    settleEvents();
    EXPECT_EQ(router().depth(), 1);
}

} // namespace
