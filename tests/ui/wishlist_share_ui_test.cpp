// "Share wishlist" in the real application's window under Xvfb: the entry
// of the Wishlist's "More" menu (and not the Library's), and its message
// while signed out, in three widths and both themes.
#include "features/shell/home_shell_model.h"
#include "providers/provider_registry.h"
#include "providers/theme_facet.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::visibleItem;
using test::waitUntil;

// The fixture opens a signed-out window whose HTTP client and built-in origin both come from the
// fake server, so a request the app makes to its own origin is counted there. Items are looked up
// by name again at each step, because pages, menus and messages come and go as the test moves on.
class WishlistShareUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        // Set before openWindow, as the window is to start with these options already in place.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
        };
        // Opening succeeds only once the Library page is visible, which the first openMoreMenu
        // call relies on.
        ASSERT_TRUE(openWindow({.ready = [this] { return item("shelf-page-library") != nullptr; }}));
    }

    QQuickItem *item(const char *name) const { return visibleItem(window, QString::fromLatin1(name)); }

    // Reads the model from the "shell" property of the visible home shell item. It is null when
    // the item is not visible or holds no such model, so callers check before use.
    HomeShellModel *homeShell() const
    {
        QQuickItem *shell = item("home-shell");
        return shell ? shell->property("shell").value<HomeShellModel *>() : nullptr;
    }

    void settle() { test::settleWindow(window); }

    // The "More" menu of the shown shelf page.
    bool openMoreMenu(const char *page)
    {
        QQuickItem *shown = item(page);
        // Searched inside the given page rather than the whole window, so a button of the same
        // name on another shelf page is not pressed by mistake.
        QQuickItem *more = shown ? visibleItem(shown, QStringLiteral("shelf-more")) : nullptr;
        if (!more || !test::AccessibilityProbe::press(more)) {
            test::saveScreenshot(window, QStringLiteral("wishlist-share-no-more-button"));
            ADD_FAILURE() << "no More button: page " << (shown != nullptr) << ", button " << (more != nullptr);
            return false;
        }
        // The press alone does not prove that the menu is open. The settings entry serves as the
        // sign, since it is expected on both shelf pages, unlike the share entry.
        const bool open = waitUntil([&] { return item("shelf-settings") != nullptr; });
        if (!open)
            test::saveScreenshot(window, QStringLiteral("wishlist-share-menu-not-open"));
        return open;
    }

    void closeMenus()
    {
        QTest::keyClick(window, Qt::Key_Escape);
        waitUntil([&] { return item("shelf-settings") == nullptr; });
    }

    test::FakeProductServer server;
};

TEST_F(WishlistShareUi, TheWishlistsMenuSharesAndSaysSoWhenSignedOut)
{
    // The Library has no such entry.
    ASSERT_TRUE(openMoreMenu("shelf-page-library"));
    settle();
    // A missing entry means something only because openMoreMenu has already seen the menu open.
    EXPECT_EQ(item("shelf-share-wishlist"), nullptr);
    closeMenus();

    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        registry->facet<ThemeFacet>().setThemeMode(mode);
        // The condition never holds, so this is a fixed pause of 700 ms after the theme change.
        waitUntil([] { return false; }, std::chrono::milliseconds(700));
        for (int width : {1280, 700, 420}) {
            SCOPED_TRACE(theme.toStdString() + " " + std::to_string(width));
            window->resize(width, 800);
            settle();
            // The desktop picks destinations, the tabbed layouts tabs.
            HomeShellModel *shell = homeShell();
            ASSERT_NE(shell, nullptr);
            if (shell->layout() == HomeShellModel::Desktop)
                shell->selectDestination(HomeShellModel::Wishlist);
            else
                shell->selectTab(HomeShellModel::WishlistTab);
            // Waits for the Library page to go as well as for the Wishlist to come, so the menu is
            // not opened halfway through the change.
            ASSERT_TRUE(waitUntil([&] { return item("shelf-page-wishlist") != nullptr && item("shelf-page-library") == nullptr; }));
            settle();
            ASSERT_TRUE(openMoreMenu("shelf-page-wishlist"));
            settle();
            QQuickItem *share = item("shelf-share-wishlist");
            ASSERT_NE(share, nullptr);
            EXPECT_EQ(share->property("text").toString(), QStringLiteral("Share wishlist"));
            EXPECT_GT(share->height(), 0);
            test::saveScreenshot(window, QStringLiteral("wishlist-share-menu-%1-%2").arg(width).arg(theme));

            ASSERT_TRUE(test::AccessibilityProbe::press(share));
            ASSERT_TRUE(waitUntil([&] { return item("snack-bar-text") != nullptr; }));
            EXPECT_EQ(item("snack-bar-text")->property("text").toString(),
                      QStringLiteral("Sign in (Account) to share your wishlist"));
            settle();
            test::saveScreenshot(window, QStringLiteral("wishlist-share-signed-out-%1-%2").arg(width).arg(theme));
            // The dismiss button is optional; without it the wait below gives the bar up to 30
            // seconds to leave by itself. It must be gone before the next round, or its old text
            // would satisfy that round's wait.
            if (QQuickItem *dismiss = item("snack-bar-dismiss"))
                test::AccessibilityProbe::press(dismiss);
            ASSERT_TRUE(waitUntil([&] { return item("snack-bar") == nullptr; }, std::chrono::seconds(30)));
        }
    }
    // After six rounds, two themes by three widths, the count is still zero: the signed-out
    // message came without a call to the share endpoint.
    EXPECT_EQ(server.count("/api/share.php"), 0);
}

} // namespace
} // namespace veltrane
