// Real-window pictures of the home shell's three layouts in both themes, and
// the theme change, under Xvfb.
#include "app/qml_engine_setup.h"
#include "app/router.h"
#include "app/veltrane_app_model.h"
#include "app/view_ui_host.h"
#include "platform/desktop_settings.h"
#include "support/async.h"
#include "support/ui/fake_view_services.h"
#include "theme/app_theme.h"

#include <QCoroTask>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::FakeViewServices;
using veltrane::test::findItems;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// Each test gets a new window with the real shell over fake services, drives it through those
// services, the router or the UI host, and reads the outcome back from the items on screen. SetUp
// builds the window from inline QML and leaves its view and model in the fixture. Changes reach
// the view as events run, so the tests wait for a visible condition before they check it. Before a
// picture they also let the window settle, so that it does not catch a change halfway.
class ShellScreenshots : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so the tests use window, view and
    // model without checking them again.
    void SetUp() override
    {
        AppTheme::loadFonts();
        prepareQmlEngine(engine);
        QQmlComponent component(&engine);
        component.setData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane

ApplicationWindow {
    property alias view: appView
    width: 1280
    height: 800
    visible: true
    title: "Veltrane"
    font.family: AppTheme.bodyFamily
    color: AppTheme.dark.page.background
    Material.theme: Material.Dark

    VeltraneApp {
        id: appView
        anchors.fill: parent
        libraryId: "local-v1"
    }
}
)",
                          QUrl(QStringLiteral("qrc:/shell-screenshots.qml")));
        // create() gives null when the QML has an error, and the component's error string then
        // says which. The root object owns the view inside it.
        root.reset(component.create());
        ASSERT_TRUE(root) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow *>(root.get());
        ASSERT_NE(window, nullptr);
        view = root->property("view").value<QQuickItem *>();
        ASSERT_NE(view, nullptr);
        // The cast makes the QVariant hold a pointer to the interface instead of one to the fake's
        // own type. The services arrive after the view is built, not as part of its creation.
        view->setProperty("services", QVariant::fromValue(static_cast<AppViewServices *>(&services)));
        model = view->property("model").value<VeltraneAppModel *>();
        ASSERT_NE(model, nullptr);
        // setProperty throws nothing when a value does not fit, so this is what proves that the
        // fake reached the model.
        ASSERT_EQ(model->services(), &services);
    }

    // The cross-fade's picture of the old look.
    QQuickItem *snapshot() const
    {
        // Looks at the view's direct children only and takes the first whose class name contains
        // the text. An effect source nested deeper is not found.
        for (QQuickItem *child : view->childItems())
            if (QByteArray(child->metaObject()->className()).contains("ShaderEffectSource"))
                return child;
        return nullptr;
    }

    void shoot(const QString &name) { saveScreenshot(window, name); }

    // Members are destroyed from the last to the first: the window goes before its engine, and
    // both go before the services they use.
    FakeViewServices services;
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    // Borrowed pointers into what root holds; they are of no use once root is reset.
    QQuickWindow *window = nullptr;
    QQuickItem *view = nullptr;
    VeltraneAppModel *model = nullptr;
};

} // namespace

TEST_F(ShellScreenshots, ThreeLayoutsInBothThemes)
{
    settleWindow(window);
    // The first frame asked for one sync pass.
    EXPECT_TRUE(waitUntil([&] { return services.syncRuns == 1; }));

    struct Layout {
        int width;
        const char *name;
        const char *form;
    };
    // The form is the object name of the shell expected at that width, and the name goes into the
    // picture's file name.
    const Layout layouts[] = {{1280, "desktop", "desktop-shell"},
                              {700, "rail", "tabbed-shell-rail"},
                              {420, "bar", "tabbed-shell-bar"}};
    // Light comes last on purpose: the pushed page further down is pictured in the theme this loop
    // leaves behind.
    for (const char *mode : {"dark", "light"}) {
        services.setMode(QString::fromUtf8(mode));
        // The cross-fade ends after 200 ms; then the new theme stands alone.
        ASSERT_TRUE(waitUntil([&] { return view->property("appliedDark").toBool() == (QByteArray(mode) == "dark"); }));
        // appliedDark can already have its new value while the old look still lies on top, so a
        // picture taken without this wait could mix both themes.
        ASSERT_TRUE(waitUntil([&] { return !snapshot()->isVisible(); }));
        for (const Layout &layout : layouts) {
            window->resize(layout.width, 800);
            // The resize alone does not prove that the layout has switched; a picture taken too
            // early would show the former shell under the new name.
            ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QString::fromUtf8(layout.form)) != nullptr; }))
                << layout.name;
            settleWindow(window);
            if (QByteArray(layout.name) != "desktop") {
                QQuickItem *scan = visibleItem(window, QStringLiteral("scan-fab"));
                ASSERT_NE(scan, nullptr) << layout.name;
                // The scan button is compact beside the rail at 700 and full at 420, where the bar
                // is used.
                EXPECT_EQ(scan->property("compact").toBool(), QByteArray(layout.name) == "rail");
            } else {
                QQuickItem *sidebar = visibleItem(window, QStringLiteral("desktop-sidebar"));
                ASSERT_NE(sidebar, nullptr);
                EXPECT_EQ(sidebar->width(), 226);
            }
            // At width 700 in the dark pass this gives shell-rail-dark.
            shoot(QStringLiteral("shell-%1-%2").arg(QString::fromUtf8(layout.name), QString::fromUtf8(mode)));
        }
        // Back to the desktop width, so the next theme starts from it and the pushed page is
        // pictured at 1280.
        window->resize(1280, 800);
    }
    // A page pushed over the shell, in the light theme.
    model->router()->push(QStringLiteral("/tools"));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("collection-tools-screen")) != nullptr; }));
    settleWindow(window);
    shoot(QStringLiteral("shell-pushed-page-light"));
    model->router()->pop();
}

// A failed removal's message, its Undo queued behind it and a later message
// of another screen, shown by the real view one after the other.
TEST_F(ShellScreenshots, SnackBarsShowInTurnAndTheUndoWaitsForThePress)
{
    settleWindow(window);
    ViewUiHost *host = model->uiHost();
    // Gives an empty string while no bar is visible, so the waits below can compare texts during
    // the gap between two bars.
    const auto shownText = [&] {
        QQuickItem *text = visibleItem(window, QStringLiteral("snack-bar-text"));
        return text ? text->property("text").toString() : QString();
    };
    SnackBarRequest failure;
    failure.text = QStringLiteral("Removed 1 copy. Other copies changed; review them before retrying.");
    // Short, so that the bar leaves by itself soon; the Undo request below sets no duration of its
    // own.
    failure.durationMs = 300;
    SnackBarRequest undo;
    undo.text = QStringLiteral("Removed 1 copy");
    undo.actionLabel = QStringLiteral("Undo");
    int undone = 0;
    // Counts presses instead of setting a flag, so an action that ran twice would fail the check.
    undo.onAction = [&] { ++undone; };
    SnackBarRequest moved;
    moved.text = QStringLiteral("Moved to Wishlist");
    moved.durationMs = 300;
    host->showSnackBar(failure);
    host->showSnackBar(undo);
    host->showSnackBar(moved);

    ASSERT_TRUE(waitUntil([&] { return shownText() == failure.text; }));
    // Its time over, the Undo shows; the later message waits behind it.
    ASSERT_TRUE(waitUntil([&] { return shownText() == undo.text; }));
    // Three times the 300 ms given to the other bars: an Undo that timed out as they do would be
    // gone by now.
    settleWindow(window, std::chrono::milliseconds(900));
    EXPECT_EQ(shownText(), undo.text);
    // The failure is over and the Undo is on screen, so neither counts as waiting; only the
    // Wishlist message is left.
    EXPECT_EQ(host->waitingSnackBars(), 1);

    QQuickItem *action = visibleItem(window, QStringLiteral("snack-bar-action"));
    ASSERT_NE(action, nullptr);
    // Emits the signal directly, without a mouse position. The handler runs within this call, so
    // the count can be checked on the next line.
    QMetaObject::invokeMethod(action, "clicked");
    EXPECT_EQ(undone, 1);
    ASSERT_TRUE(waitUntil([&] { return shownText() == moved.text; }));
    EXPECT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("snack-bar")) == nullptr; }));
}

TEST_F(ShellScreenshots, SnackBarAndDialogOfTheUiHost)
{
    settleWindow(window);
    ViewUiHost *host = model->uiHost();
    SnackBarRequest removed;
    removed.text = QStringLiteral("Removed 2 copies.");
    removed.actionLabel = QStringLiteral("Undo");
    int undone = 0;
    removed.onAction = [&] { ++undone; };
    host->showSnackBar(removed);

    // The outer optional tells whether the coroutine has finished, the inner one holds what the
    // dialog returned. A dialog that ended without a choice is thus different from one still open.
    std::optional<std::optional<QString>> answer;
    // The host and the result pointer are parameters, not captures: a coroutine keeps its
    // parameters in its own frame, while captures stay in the lambda object.
    auto ask = [](ViewUiHost *h, std::optional<std::optional<QString>> *out) -> QCoro::Task<void> {
        DialogRequest request;
        request.title = QStringLiteral("Remove 2 copies?");
        request.message = QStringLiteral("They leave this library. You can undo right after.");
        request.actions = {DialogAction{QStringLiteral("cancel"), QStringLiteral("Cancel"), false},
                           DialogAction{QStringLiteral("remove"), QStringLiteral("Remove"), true}};
        *out = co_await h->showDialog(request);
    };
    // The coroutine runs at once up to the dialog and suspends there, so the test goes on with the
    // dialog open.
    auto task = ask(host, &answer);
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("snack-bar")) != nullptr; }));
    settleWindow(window);
    shoot(QStringLiteral("ui-host-dialog-and-snack-bar"));

    const QList<QQuickItem *> found = findItems(window, QStringLiteral("ui-dialog-action-remove"));
    // first() must not be called on an empty list.
    ASSERT_FALSE(found.isEmpty());
    QMetaObject::invokeMethod(found.first(), "clicked");
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    // An empty inner optional compares unequal to the text, so it fails here without being read.
    EXPECT_EQ(*answer, QStringLiteral("remove"));

    QQuickItem *action = visibleItem(window, QStringLiteral("snack-bar-action"));
    ASSERT_NE(action, nullptr);
    QMetaObject::invokeMethod(action, "clicked");
    // Still one press after the dialog was answered: the bar outlived the dialog and its action
    // stayed usable.
    EXPECT_EQ(undone, 1);
    EXPECT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("snack-bar")) == nullptr; }));
}

TEST_F(ShellScreenshots, ThemeChangeCrossFades)
{
    settleWindow(window);
    ASSERT_TRUE(view->property("appliedDark").toBool());
    // The old look lies over the new one while it fades. Heard as it shows:
    // on a loaded machine the whole fade can end between two looks.
    QQuickItem *fade = snapshot();
    ASSERT_NE(fade, nullptr);
    ASSERT_FALSE(fade->isVisible());
    bool shown = false;
    // Connected before the mode changes, so the first showing is not missed. The flag stays true
    // once set, even after the fade is hidden again.
    QObject::connect(fade, &QQuickItem::visibleChanged, fade, [&] { shown = shown || fade->isVisible(); });
    services.setMode(QStringLiteral("light"));
    // The model answers with the new mode at once; the look applied in the view follows later and
    // has to be waited for.
    EXPECT_FALSE(model->dark());
    ASSERT_TRUE(waitUntil([&] { return !view->property("appliedDark").toBool(); }));
    ASSERT_TRUE(waitUntil([&] { return shown && !fade->isVisible(); }));
    EXPECT_EQ(fade->opacity(), 0);
}

// The "system" mode follows the desktop's colour scheme as it changes, and
// the shell takes the desktop's text scale (pictures at 1.5 in both themes).
TEST_F(ShellScreenshots, SystemModeAndTextScaleFollowTheDesktop)
{
    FixedDesktopSettings source;
    source.setColorScheme(ColorSchemePreference::light);
    DesktopSettings desktop(&source);
    AppTheme::useDesktopSettings(engine, &desktop);
    settleWindow(window);
    // The desktop is light but the view stays dark, because the mode is not yet "system".
    ASSERT_TRUE(view->property("appliedDark").toBool());

    services.setMode(QStringLiteral("system"));
    ASSERT_TRUE(waitUntil([&] { return !view->property("appliedDark").toBool(); }));
    source.setColorScheme(ColorSchemePreference::dark);
    ASSERT_TRUE(waitUntil([&] { return view->property("appliedDark").toBool(); }));
    EXPECT_TRUE(model->dark());

    // Set once before the loops, so all four pictures have the large text.
    source.setTextScale(1.5);
    for (ColorSchemePreference scheme : {ColorSchemePreference::dark, ColorSchemePreference::light}) {
        const bool dark = scheme == ColorSchemePreference::dark;
        source.setColorScheme(scheme);
        ASSERT_TRUE(waitUntil([&] { return view->property("appliedDark").toBool() == dark; }));
        // The theme has to stand alone here too, or the fade would show in the first picture of
        // each scheme.
        ASSERT_TRUE(waitUntil([&] { return !snapshot()->isVisible(); }));
        for (int width : {1280, 700}) {
            window->resize(width, 800);
            settleWindow(window);
            shoot(QStringLiteral("shell-%1-large-text-%2")
                      .arg(width == 1280 ? QStringLiteral("desktop") : QStringLiteral("rail"),
                           dark ? QStringLiteral("dark") : QStringLiteral("light")));
        }
    }
    window->resize(1280, 800);

    // A stored light or dark mode ignores the desktop.
    services.setMode(QStringLiteral("dark"));
    source.setColorScheme(ColorSchemePreference::light);
    // The condition is never true, so this is a plain pause of 300 ms in which events still run
    // and a wrong change could show.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    // The loop left both desktop and view light, so the view can only be dark here because of the
    // stored mode.
    EXPECT_TRUE(view->property("appliedDark").toBool());
}
