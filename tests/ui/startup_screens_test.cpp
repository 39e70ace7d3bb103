// Real-window pictures of the start-up pages and the type scale, under Xvfb.
#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "data/models/library_scope.h"
#include "data/account/auth_controller.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "providers/startup_chain.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "theme/app_theme.h"

#include <QDir>
#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>

#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::findItems;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// The tests show the start-up pages and the text styles in real windows and check what the items
// hold before they save pictures. The first test publishes sign-in states and a library choice to
// the registry; the bootstrap model turns them into the page on show, from loading through failure
// to a library's view. Its steps build on each other, so their order matters. The second test
// needs no registry: it draws the text styles of both themes side by side from inline QML. Both
// rely on SetUp having loaded the fonts.
class StartupScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
    }
};

} // namespace

TEST_F(StartupScreens, LoadingFailureAndLibraryPages)
{
    test::RegistryFixture fixture;
    ProviderRegistry &chain = fixture.make();
    AuthController &auth = *chain.facet<AccountFacet>().authController();
    // A sign-in still being read holds the loading page.
    auth.publish(AuthController::State::loading());
    // Created after the loading state is published, so the model meets an unfinished sign-in from
    // the start and cannot open a library first.
    LibraryBootstrapModel bootstrap(&chain);

    // Declared after the registry fixture and the bootstrap model, so it is destroyed before them
    // and its views never outlive what they show.
    QQmlApplicationEngine engine;
    prepareQmlEngine(engine);
    // The pages only, without the registry's services in the views.
    QQuickWindow *window = loadRootView(engine, &bootstrap, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Veltrane"));

    // A short wait shows the plain page; the indicator comes once the wait
    // is long enough to be noticed. No event has run yet: its delay cannot
    // have passed.
    EXPECT_NE(visibleItem(window, QStringLiteral("library-holding-page")), nullptr);
    // Must be checked before anything runs events, or the delay could already be over.
    EXPECT_EQ(visibleItem(window, QStringLiteral("library-loading")), nullptr);
    settleWindow(window, std::chrono::milliseconds(50));
    // On a slow machine the indicator may already be there after 50 ms. The plain picture is then
    // left out, instead of being saved with the wrong content or failing the test.
    if (!visibleItem(window, QStringLiteral("library-loading")))
        saveScreenshot(window, QStringLiteral("startup-plain"));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("library-loading")) != nullptr; }));
    EXPECT_EQ(visibleItem(window, QStringLiteral("library-failure")), nullptr);
    settleWindow(window, std::chrono::milliseconds(300));
    saveScreenshot(window, QStringLiteral("startup-loading"));
    // The start-up pages keep their dark look whichever theme the window
    // is in, at every width.
    // The root's context holds the theme's import.
    QQmlExpression read(qmlContext(window), window, QStringLiteral("AppTheme"));
    // Evaluating the name in the window's own context gives the theme object that this window's
    // QML uses. A failed evaluation ends as a null pointer, caught by the next check.
    auto *theme = qobject_cast<AppTheme *>(read.evaluate().value<QObject *>());
    ASSERT_NE(theme, nullptr);
    for (bool dark : {true, false}) {
        // Sets the applied look directly, without a stored mode or a model in between.
        theme->setAppliedDark(dark);
        for (int width : {1280, 700, 420}) {
            window->resize(width, 800);
            settleWindow(window, std::chrono::milliseconds(300));
            // Two themes at three widths make six pictures, for example startup-loading-700-light.
            saveScreenshot(window, QStringLiteral("startup-loading-%1-%2")
                                       .arg(width)
                                       .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
        }
    }
    // The failure and library pages below are pictured in the dark theme at full width, so both
    // changes are undone here.
    theme->setAppliedDark(true);
    window->resize(1280, 800);

    // A stored session with user id 0 cannot name a library.
    AuthSession broken;
    // Token and address are filled in, so the zero id is the only thing that sets this session
    // apart from a usable one.
    broken.token = QStringLiteral("t");
    broken.apiBase = QStringLiteral("https://books.example.com");
    broken.userId = 0;
    auth.publish(AuthController::State::data(broken));
    // The session arrives as data, not as an error; the failure page comes from the id being
    // refused.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("library-failure")) != nullptr; }));
    QQuickItem *failure = visibleItem(window, QStringLiteral("library-failure"));
    EXPECT_EQ(failure->property("text").toString(),
              QStringLiteral("Your library could not be opened. The original data has been kept. "
                             "Restart the app to retry."));
    EXPECT_EQ(failure->property("padding").toReal(), 24);
    // The failure has replaced the indicator and does not stand beside it.
    EXPECT_EQ(visibleItem(window, QStringLiteral("library-loading")), nullptr);
    settleWindow(window, std::chrono::milliseconds(300));
    saveScreenshot(window, QStringLiteral("startup-failure"));

    // Signed out: the local library's view.
    auth.sessionExpired();
    // The expired session also leads out of the failure: the same bootstrap model goes on to the
    // local library without a restart.
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("veltrane-app")) != nullptr; }));
    // A QPointer turns null when its item is destroyed. The steps below use this to tell a view
    // that was kept from one that was built anew.
    QPointer<QQuickItem> host = visibleItem(window, QStringLiteral("library-view-host"));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->property("libraryId").toString(), QStringLiteral("local-v1"));
    EXPECT_FALSE(visibleItem(window, QStringLiteral("library-holding-page")));
    settleWindow(window, std::chrono::milliseconds(300));
    saveScreenshot(window, QStringLiteral("startup-library-local-v1"));

    // The same library after a sign-in state change keeps its view.
    auth.publish(AuthController::State::data(std::nullopt));
    // There is no event to wait for when nothing should happen, so the test gives a wrong rebuild
    // 200 ms to show itself.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_TRUE(host);
    // Comparing the pointers matters: a new host for the same library would have the same id and
    // pass a check of the id alone.
    EXPECT_EQ(visibleItem(window, QStringLiteral("library-view-host")), host.data());

    // Another library replaces it.
    chain.facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    // The host is looked up anew on each try and may be missing for a moment while one view gives
    // way to the other, hence the null check before its id is read.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *now = visibleItem(window, QStringLiteral("library-view-host"));
        return now && now->property("libraryId").toString() == QStringLiteral("recovered-v1");
    }));
    // The new view being visible does not mean the old one is gone already, so its destruction is
    // waited for separately.
    EXPECT_TRUE(waitUntil([&] { return host.isNull(); }));
}

TEST_F(StartupScreens, TextStylesInBothThemes)
{
    QQmlEngine engine;
    prepareQmlEngine(engine);
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import Veltrane

Window {
    width: 1500
    height: 600
    visible: true
    title: "Text styles"

    Row {
        anchors.fill: parent
        Repeater {
            model: [AppTheme.dark, AppTheme.light]
            delegate: Rectangle {
                id: pane
                required property var modelData
                readonly property var theme: modelData
                width: 750
                height: parent.height
                color: theme.page.background

                Column {
                    x: 24
                    y: 20
                    spacing: 6
                    Text {
                        readonly property var s: pane.theme.eyebrow
                        text: (pane.theme.dark ? "DARK THEME" : "LIGHT THEME") + " · EYEBROW 2024"
                        font: s.font
                        color: s.color
                        lineHeightMode: Text.FixedHeight
                        lineHeight: s.lineHeight
                    }
                    Repeater {
                        model: ["displayLarge", "displayMedium", "displaySmall", "headlineLarge",
                                "headlineMedium", "headlineSmall", "titleLarge", "titleMedium",
                                "titleSmall", "bodyLarge", "bodyMedium", "bodySmall", "labelLarge",
                                "labelMedium", "labelSmall"]
                        delegate: Text {
                            required property string modelData
                            readonly property var s: pane.theme.text[modelData]
                            objectName: "sample-" + modelData
                            text: modelData + " 0123456789 Shelf"
                            font: s.font
                            color: s.color
                            lineHeightMode: Text.FixedHeight
                            lineHeight: s.lineHeight
                        }
                    }
                }
            }
        }
    }
}
)",
                      QUrl(QStringLiteral("qrc:/text-styles-sample.qml")));
    // Declared after the engine, so the window is destroyed while its engine still exists.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto *window = qobject_cast<QQuickWindow *>(root.get());
    ASSERT_NE(window, nullptr);
    settleWindow(window, std::chrono::milliseconds(300));

    // The styles reached QML with their families and sizes.
    const auto samples = findItems(window, QStringLiteral("sample-displayLarge"));
    // The sample name occurs once in each theme's pane. Both are needed, because first and last
    // below would be the same item if there were only one.
    ASSERT_EQ(samples.size(), 2);
    const QFont display = samples.first()->property("font").value<QFont>();
    // QFont reports the family that was asked for, not the one used for drawing, so this checks
    // the style's value and not that the font was found.
    EXPECT_EQ(display.family(), QStringLiteral("Cormorant Garamond"));
    EXPECT_EQ(display.pixelSize(), 50);
    // The panes follow the order of the model, dark then light, so the first sample belongs to the
    // dark theme and the last to the light one.
    EXPECT_EQ(samples.first()->property("color").value<QColor>(), AppTheme::dark().scheme.onSurface);
    EXPECT_EQ(samples.last()->property("color").value<QColor>(), AppTheme::light().scheme.onSurface);
    saveScreenshot(window, QStringLiteral("text-styles"));
}
