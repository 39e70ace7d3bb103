/*
 * Drives the home shell through window widths, tabs, desktop destinations and its first frame, and
 * checks which layout, page and route come out. Width and platform pick the layout, and the
 * selected page has to outlive each change of it. Scan, find and the welcome guide end up as
 * routes on a real router, so the tests read its location or depth and pop back to the root before
 * the next step. The welcome flag comes from stored settings and arrives asynchronously, which is
 * why those tests wait or settle before they look.
 */
#include "app/router.h"
#include "features/shell/home_shell_model.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_ui_host.h"
#include "support/model_dump.h"
#include "support/ui/feature_routes.h"

#include <QMetaEnum>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// A shell on a real router and registry: the welcome flag is read from the
// registry's settings, which the test writes (or makes fail) directly.
class HomeShellModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the context takes the registry's pointer, so the registry has to
        // exist first, and makeShell() in turn hands that context to the shell.
        fixture.make();
        // The registry's own start-up reads of the settings go by first.
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        settleEvents();
        context = std::make_unique<ScreenContext>(fixture.registry.get(), &ui, &navigator);
        shell = makeShell(QStringLiteral("windows"));
    }

    // Sets the context and platform before componentComplete(), which is called by hand because no
    // QML engine creates the object here. The width is left to the caller.
    std::unique_ptr<HomeShellModel> makeShell(const QString &platform)
    {
        auto made = std::make_unique<HomeShellModel>();
        made->setContext(context.get());
        made->setPlatform(platform);
        made->componentComplete();
        return made;
    }

    Router &router() { return m_router; }
    QHash<QString, QString> &secureValues() { return fixture.secure->values(); }

    // The declaration order is also the lifetime order. The navigator points at the router, and
    // the context points at the registry, the UI and the navigator. Being declared last, the shell
    // is destroyed first, while all of these still exist.
    test::RegistryFixture fixture;
    Router m_router;
    RouterNavigator navigator{&m_router};
    test::FakeUiHost ui;
    std::unique_ptr<ScreenContext> context;
    std::unique_ptr<HomeShellModel> shell;
};

// The layout is a plain function of width and platform, so no shell or registry is needed here.
TEST(HomeShellLayout, ChosenByWidthAndPlatform)
{
    struct Case {
        qreal width;
        const char *platform;
        HomeShellModel::Layout layout;
    };
    // The pairs sit on both sides of each limit: 639 gives the bottom bar and 640 the rail, 859
    // the rail and 860 the desktop shell. Width alone isn't enough for the desktop shell: Android
    // at 1280 stays on the rail.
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

    // The selected tab decides the list that a scan adds to, and both the tooltip and the route
    // have to follow it.
    shell->selectTab(HomeShellModel::WishlistTab);
    EXPECT_EQ(shell->scanTooltip(), QStringLiteral("Scan a book into your wishlist"));
    shell->scan();
    EXPECT_EQ(router().currentLocation(), QStringLiteral("/scan?list=wishlist"));
    EXPECT_EQ(router().top().match.arguments.value(QStringLiteral("list")).toString(), QStringLiteral("wishlist"));
    router().pop();

    // No scan button on the Insights tab of the bottom bar; the rail keeps it.
    QSignalSpy scanShown(shell.get(), &HomeShellModel::scanButtonShownChanged);
    // The first selection of Insights also marks it as visited, a flag that later tab and layout
    // changes don't take back.
    shell->selectTab(HomeShellModel::InsightsTab);
    EXPECT_TRUE(shell->insightsVisited());
    EXPECT_FALSE(shell->scanButtonShown());
    // Counted before the resize below, which brings the button back.
    EXPECT_EQ(scanShown.size(), 1);
    shell->setWidth(700);
    EXPECT_EQ(shell->layout(), HomeShellModel::Rail);
    EXPECT_TRUE(shell->scanButtonShown());
    shell->scan();
    // Insights has no book list of its own, so scanning from it goes to the library.
    EXPECT_EQ(router().currentLocation(), QStringLiteral("/scan?list=library"));

    // Tab and visit survive every change of layout; the visit stays.
    shell->selectTab(HomeShellModel::LibraryTab);
    shell->setWidth(1280);
    shell->setWidth(420);
    EXPECT_EQ(shell->selectedTab(), HomeShellModel::LibraryTab);
    EXPECT_TRUE(shell->insightsVisited());

    // Values outside the tabs, above and below, are ignored and the selection stays.
    shell->selectTab(7);
    shell->selectTab(-1);
    EXPECT_EQ(shell->selectedTab(), HomeShellModel::LibraryTab);
}

// The page of every tab and of every destination of the desktop shell: its
// file and its fields (golden/pages.txt).
TEST_F(HomeShellModelTest, EveryPageCarriesItsScreenAndFields)
{
    test::DumpEntries pages;
    // The enum's own metadata supplies the names and values, so a tab or destination added later
    // enters the dump by itself and fails the comparison until the golden file has its entry.
    const QMetaEnum tabs = QMetaEnum::fromType<HomeShellModel::Tab>();
    for (int k = 0; k < tabs.keyCount(); ++k)
        pages.append({QStringLiteral("tab ") + QString::fromLatin1(tabs.key(k)), shell->tabPage(tabs.value(k))});
    // A tab's page can be asked for by value, but the desktop page is that of the current
    // destination, so each one has to be selected before it is read.
    shell->setWidth(1280);
    const QMetaEnum destinations = QMetaEnum::fromType<HomeShellModel::MacDestination>();
    for (int k = 0; k < destinations.keyCount(); ++k) {
        shell->selectDestination(destinations.value(k));
        pages.append({QStringLiteral("desktop ") + QString::fromLatin1(destinations.key(k)), shell->desktopPage()});
    }
    EXPECT_TRUE(test::matchesGolden(test::dumpEntries(pages), QStringLiteral("features/shell/golden/pages.txt")));
}

TEST_F(HomeShellModelTest, DesktopScanAndFindFollowTheWishlist)
{
    shell->setWidth(1280);
    ASSERT_EQ(shell->layout(), HomeShellModel::Desktop);
    // The desktop shell doesn't use the tabbed layouts' scan button; it has its own scan and find
    // actions, tried below.
    EXPECT_FALSE(shell->scanButtonShown());
    struct Case {
        HomeShellModel::MacDestination destination;
        const char *list;
        const char *label;
    };
    // Tracking comes right after Wishlist on purpose: the list and label have to go back to the
    // library's, not keep the last list shown.
    for (const Case &c : {Case{HomeShellModel::Library, "library", "Scan or add books"},
                          Case{HomeShellModel::Wishlist, "wishlist", "Scan into wishlist"},
                          Case{HomeShellModel::Tracking, "library", "Scan or add books"},
                          Case{HomeShellModel::Settings, "library", "Scan or add books"}}) {
        shell->selectDestination(c.destination);
        EXPECT_EQ(shell->desktopScanLabel(), QString::fromUtf8(c.label));
        shell->desktopScan();
        EXPECT_EQ(router().currentLocation(), QStringLiteral("/scan?list=") + QString::fromUtf8(c.list));
        // Returns to the root, so that the search below starts from the shell and not from the
        // scan screen.
        router().pop();
        shell->desktopFind();
        EXPECT_EQ(router().currentLocation(), QStringLiteral("/search?list=") + QString::fromUtf8(c.list));
        router().pop();
    }
}

TEST_F(HomeShellModelTest, DesktopPagesAndSelectionLifetime)
{
    shell->setWidth(1280);
    EXPECT_EQ(shell->destination(), HomeShellModel::Library);
    const QVariantMap library = shell->desktopPage();

    // The spy starts before the first change, so a count of 1 after two identical selections shows
    // that the second one sent no signal.
    QSignalSpy changed(shell.get(), &HomeShellModel::destinationChanged);
    shell->selectDestination(HomeShellModel::Wishlist);
    const QVariantMap wishlist = shell->desktopPage();
    shell->selectDestination(HomeShellModel::Wishlist);  // the same page stays
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(shell->desktopPage(), wishlist);
    EXPECT_NE(wishlist, library);

    // Settings has no tab: the tabbed layouts would show it in place of theirs.
    shell->selectDestination(HomeShellModel::Settings);
    // The tabbed page is compared while the shell is still wide, so it is ready before any resize.
    EXPECT_EQ(shell->desktopPage().value(QStringLiteral("source")).toUrl(),
              QUrl(QStringLiteral("qrc:/Veltrane/features/settings/SettingsScreen.qml")));
    EXPECT_EQ(shell->tabbedPage(), shell->desktopPage());
}

// A resize never changes the page: every destination of the desktop shell
// stays on show when the window narrows to the rail or the bottom bar, and
// the page of the tabbed layouts stays when it widens again.
TEST_F(HomeShellModelTest, AResizeKeepsThePageOnShow)
{
    const QUrl stats(QStringLiteral("qrc:/Veltrane/features/stats/StatsScreen.qml"));
    struct Case {
        HomeShellModel::MacDestination destination;
        int tab;  // -1: no tab, the page shows in place of the tabs'
        const char *source;
    };
    // The first three destinations have a tab and therefore no source; the null pointer is never
    // read, because the check of the page's file runs only where the tab is -1.
    const Case cases[] = {
        {HomeShellModel::Library, HomeShellModel::LibraryTab, nullptr},
        {HomeShellModel::Wishlist, HomeShellModel::WishlistTab, nullptr},
        {HomeShellModel::Insights, HomeShellModel::InsightsTab, nullptr},
        {HomeShellModel::Tracking, -1, "qrc:/Veltrane/features/tracking/TrackingScreen.qml"},
        {HomeShellModel::Series, -1, "qrc:/Veltrane/features/series/SeriesScreen.qml"},
        {HomeShellModel::Tools, -1, "qrc:/Veltrane/features/tools/CollectionToolsScreen.qml"},
        {HomeShellModel::Account, -1, "qrc:/Veltrane/features/account/AccountScreen.qml"},
        {HomeShellModel::Settings, -1, "qrc:/Veltrane/features/settings/SettingsScreen.qml"},
    };
    // 700 falls in the rail's range and 420 in the bottom bar's, so each destination is tried in
    // both narrow layouts.
    for (const qreal narrow : {700.0, 420.0}) {
        for (const Case &c : cases) {
            // A new shell for each case keeps the selection and visits of the case before out of
            // this one.
            const std::unique_ptr<HomeShellModel> s = makeShell(QStringLiteral("linux"));
            s->setWidth(1280);
            // Leaves the wishlist as the last tab chosen, so a shell that fell back to that tab on
            // narrowing would show the wrong page or scan list.
            s->selectDestination(HomeShellModel::Wishlist);  // a tab first, then the case's page
            s->selectDestination(c.destination);
            const QVariantMap wide = s->desktopPage();
            // Created after the selections, so that it counts only signals caused by the resize.
            QSignalSpy changed(s.get(), &HomeShellModel::destinationChanged);
            s->setWidth(narrow);
            ASSERT_NE(s->layout(), HomeShellModel::Desktop);
            EXPECT_EQ(changed.size(), 0) << narrow << " " << c.destination;
            EXPECT_EQ(s->destination(), c.destination) << narrow;
            if (c.tab >= 0) {
                EXPECT_EQ(s->selectedTab(), c.tab) << narrow << " " << c.destination;
                // A destination with a tab shows through that tab, so the extra page has to be off
                // and empty.
                EXPECT_FALSE(s->tabbedPageShown());
                EXPECT_TRUE(s->tabbedPage().isEmpty());
            } else {
                EXPECT_TRUE(s->tabbedPageShown()) << narrow << " " << c.destination;
                EXPECT_EQ(s->tabbedPage().value(QStringLiteral("source")).toUrl(), QUrl(QString::fromUtf8(c.source)));
                EXPECT_EQ(s->tabbedPage(), wide);
                // The bar leaves no scan button over another page; the rail keeps its own.
                EXPECT_EQ(s->scanButtonShown(), s->layout() == HomeShellModel::Rail);
                // Although the wishlist was selected just before, a page without a tab scans into
                // the library.
                EXPECT_EQ(s->scanList(), QStringLiteral("library"));
            }
            // Widening again shows the same page.
            s->setWidth(1280);
            EXPECT_EQ(s->destination(), c.destination);
            EXPECT_EQ(s->desktopPage(), wide);
        }
    }

    // A tab picked in the narrow window leaves the other page, and is the wide one's page too.
    shell->setWidth(1280);
    // Tracking has no tab, so at 420 it takes the place of the tabs' pages. Picking Insights there
    // has to move the desktop destination too, or widening would bring Tracking back.
    shell->selectDestination(HomeShellModel::Tracking);
    shell->setWidth(420);
    ASSERT_TRUE(shell->tabbedPageShown());
    shell->selectTab(HomeShellModel::InsightsTab);
    EXPECT_FALSE(shell->tabbedPageShown());
    EXPECT_TRUE(shell->insightsVisited());
    shell->setWidth(1280);
    EXPECT_EQ(shell->destination(), HomeShellModel::Insights);
    EXPECT_EQ(shell->desktopPage().value(QStringLiteral("source")).toUrl(), stats);
    // Narrowing once more shows that the pick lasted: the tab is still Insights and Tracking
    // doesn't return.
    shell->setWidth(700);
    EXPECT_EQ(shell->selectedTab(), HomeShellModel::InsightsTab);
    EXPECT_FALSE(shell->tabbedPageShown());
}

TEST_F(HomeShellModelTest, WelcomeGuideOpensWhileNotSeen)
{
    shell->setWidth(1280);
    // The first frame starts the read of the welcome flag, and the guide opens only once that read
    // answers, hence the wait. Depth 2 is the root plus the guide.
    shell->firstFrameShown();
    ASSERT_TRUE(waitUntil([&] { return router().depth() == 2; }));
    EXPECT_EQ(router().currentScreen(), QStringLiteral("WelcomeScreen"));
    EXPECT_TRUE(shell->welcomeOpened());
    // Once per shell.
    router().pop();
    shell->firstFrameShown();
    // A guide that doesn't open gives nothing to wait for, so the events run out before the depth
    // is checked.
    settleEvents();
    EXPECT_EQ(router().depth(), 1);
}

TEST_F(HomeShellModelTest, WelcomeGuideStaysClosed)
{
    // Each case has one reason to stay closed: the flag is stored, the platform is macOS, or the
    // read fails. In the last two the flag is missing, so it can't be what keeps the guide closed;
    // a failed read must not count as "not seen".
    struct Case {
        const char *name;
        bool seen;
        bool readFails;
        const char *platform;
    };
    for (const Case &c : {Case{"seen", true, false, "windows"}, Case{"macOS", false, false, "macos"},
                          Case{"unreadable", false, true, "linux"}}) {
        if (c.seen)
            secureValues().insert(QStringLiteral("seenWelcome"), QStringLiteral("1"));
        else
            secureValues().remove(QStringLiteral("seenWelcome"));
        // Set before the shell's first frame, whose read it is meant for; the 0 in the other cases
        // lets their reads succeed.
        fixture.secure->failReads(c.readFails ? 1 : 0);
        // The guide opens at most once per shell, so each case needs one that hasn't shown its
        // first frame yet. It also takes the case's platform.
        const std::unique_ptr<HomeShellModel> fresh = makeShell(QString::fromUtf8(c.platform));
        fresh->firstFrameShown();
        settleEvents();
        EXPECT_EQ(router().depth(), 1) << c.name;
        EXPECT_FALSE(fresh->welcomeOpened()) << c.name;
    }
}

TEST_F(HomeShellModelTest, NoGuideWhenTheShellWentDuringTheRead)
{
    // The settings read answers on a later turn of the event loop.
    const int reads = fixture.secure->readCount();
    // The count going up by one proves that the read has started, and its answer is still to come
    // when the shell is destroyed. That answer must then neither touch the deleted shell nor push
    // the guide, so the depth stays at 1.
    shell->firstFrameShown();
    EXPECT_EQ(fixture.secure->readCount(), reads + 1);
    shell.reset();
    settleEvents();
    EXPECT_EQ(router().depth(), 1);
}

} // namespace
