#pragma once

// The application's window as main() opens it, for the real-window tests:
// signed out, on the local library of a registry fixture whose welcome guide
// was seen (so the first start shows the shelf, not the guide; a test of the
// guide sets welcomeSeen to false). A test fills the fixture's documents
// folder and sets its options first, then opens with openWindow.

#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "data/account/auth_controller.h"
#include "features/shell/home_shell_model.h"
#include "providers/account_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/theme_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/ui/quick_items.h"
#include "theme/app_theme.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace veltrane::test {

// How a test opens the window: its size, the focus, and what it waits for.
struct WindowStart {
    QSize size{1280, 800};
    // The window asks for the keyboard focus, and the start waits until it
    // has it: for tests that type, or whose pictures show a focused control.
    bool activate = false;
    // Set: waits until this library is the open one, before `ready`.
    QString library{};
    // What shows the start is over; none: the home shell on show.
    std::function<bool()> ready{};
    // How long `ready` may take.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct SignedOutAppWindow {
    RegistryFixture fixture;
    ProviderRegistry *registry = nullptr;
    std::unique_ptr<LibraryBootstrapModel> bootstrap;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    // Whether the start is one after the guide was seen.
    bool welcomeSeen = true;
    // Off: a sign-in stored in the fixture's settings stays (the restart of
    // a signed-in reader).
    bool signedOut = true;

    // The window, or null when the root view did not load.
    QQuickWindow *openAppWindow()
    {
        if (welcomeSeen)
            fixture.secure->values().insert(QStringLiteral("seenWelcome"), QStringLiteral("1"));
        registry = &fixture.make();
        if (signedOut)
            registry->facet<AccountFacet>().authController()->sessionExpired();
        bootstrap = std::make_unique<LibraryBootstrapModel>(registry);
        prepareQmlEngine(engine);
        window = loadRootView(engine, bootstrap.get(), registry);
        return window;
    }

    // A window test's start: the application's fonts, the window open at
    // `start.size` and exposed, then the waits `start` asks for. For
    // ASSERT_TRUE, which then says which step failed. A test that makes its
    // library before opening loads the fonts first itself: loaded after the
    // library was made, the shelf's pictures came out different.
    ::testing::AssertionResult openWindow(const WindowStart &start = {})
    {
        AppTheme::loadFonts();
        if (!openAppWindow())
            return ::testing::AssertionFailure() << "the root view did not load";
        window->resize(start.size);
        if (start.activate)
            window->requestActivate();
        if (!QTest::qWaitForWindowExposed(window))
            return ::testing::AssertionFailure() << "the window was never exposed";
        if (start.activate && !QTest::qWaitForWindowActive(window))
            return ::testing::AssertionFailure() << "the window never took the focus";
        if (!start.library.isEmpty() && !fixture.openOn(start.library))
            return ::testing::AssertionFailure() << "library " << start.library.toStdString() << " never opened";
        const std::function<bool()> shellShown = [this] { return homeShell() != nullptr; };
        if (!waitUntil(start.ready ? start.ready : shellShown, start.timeout))
            return ::testing::AssertionFailure()
                   << (start.ready ? "the window never showed what the test waits for" : "the home shell never showed");
        return ::testing::AssertionSuccess();
    }

    QQuickItem *item(const QString &name) const { return visibleItem(window, name); }

    HomeShellModel *homeShell() const
    {
        QQuickItem *shell = item(QStringLiteral("home-shell"));
        return shell ? shell->property("shell").value<HomeShellModel *>() : nullptr;
    }

    // The view-model of the page named `page`, when it is on show.
    template <typename Model>
    Model *screenOf(const QString &page) const
    {
        QQuickItem *found = item(page);
        return found ? found->property("screen").value<Model *>() : nullptr;
    }

    // The id of the library the view is built on.
    QString libraryShown() const
    {
        QQuickItem *host = item(QStringLiteral("library-view-host"));
        return host ? host->property("libraryId").toString() : QString();
    }

    void clickCentre(QQuickItem *target, std::chrono::milliseconds settle = std::chrono::milliseconds(100))
    {
        test::clickCentre(window, target, settle);
    }
    void typeKeys(const QString &text) { test::typeKeys(window, text); }
    // A named, enabled button pressed; a named field's text replaced.
    void press(const QString &name) { test::pressButton(window, name); }
    void type(const QString &name, const QString &text) { test::replaceText(window, name, text); }

    // A picture of what is on screen as <name>, with the pointer off to the
    // side so no control shows its hover ink.
    void shoot(const QString &name)
    {
        QTest::mouseMove(window, QPoint(window->width() - 10, 10));
        settleWindow(window);
        saveScreenshot(window, name);
    }

    // A dialog or sheet still open is dismissed, so no wait outlives the
    // window.
    void closeOpenPopup()
    {
        if (window)
            QTest::keyClick(window, Qt::Key_Escape);
        settleWindow(window, std::chrono::milliseconds(300));
    }

    // The theme switched as the settings switch it; waits until the window
    // shows it: the view applied it and the cross-fade from the old look
    // ended, then for a frame drawn after that.
    void useTheme(ThemeMode mode)
    {
        registry->facet<ThemeFacet>().setThemeMode(mode);
        const bool dark = mode == ThemeMode::dark;
        EXPECT_TRUE(waitUntil([&] { return themeShown(dark); }, std::chrono::seconds(30)))
            << "the theme change did not finish";
        settleWindow(window, std::chrono::milliseconds(0));
    }

    // Whether the view's theme is the dark (or light) one with no cross-fade
    // running: the application root's appliedDark, and its snapshot of the
    // old look (the root's only shader effect source) hidden.
    bool themeShown(bool dark) const
    {
        QQuickItem *root = findItem(window->contentItem(), [](QQuickItem *candidate) {
            return candidate->metaObject()->indexOfProperty("appliedDark") >= 0;
        });
        if (!root || root->property("appliedDark").toBool() != dark)
            return false;
        for (QQuickItem *child : root->childItems())
            if (child->inherits("QQuickShaderEffectSource") && child->isVisible())
                return false;
        return true;
    }

    template <typename Pred>
    static QQuickItem *findItem(QQuickItem *from, const Pred &pred)
    {
        if (!from || pred(from))
            return from;
        for (QQuickItem *child : from->childItems())
            if (QQuickItem *found = findItem(child, pred))
                return found;
        return nullptr;
    }

    // Pictures of what is on screen at 1280, 700 and 420 wide in the dark,
    // then the light theme, saved as <prefix>-<width>-<dark|light>, with the
    // pointer off to the side. `prepare` runs before each picture (a width
    // change can rebuild a page; it may move the pointer elsewhere). Ends
    // 1280 wide in the dark theme.
    void shootEveryLook(const QString &prefix, int height = 800, const std::function<void()> &prepare = {})
    {
        for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
            useTheme(mode);
            const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (int width : {1280, 700, 420}) {
                window->resize(width, height);
                QTest::mouseMove(window, QPoint(window->width() - 10, 10));
                if (prepare)
                    prepare();
                settleWindow(window, std::chrono::milliseconds(500));
                saveScreenshot(window, QStringLiteral("%1-%2-%3").arg(prefix).arg(width).arg(theme));
            }
        }
        window->resize(1280, height);
        useTheme(ThemeMode::dark);
        settleWindow(window);
    }
};

} // namespace veltrane::test
