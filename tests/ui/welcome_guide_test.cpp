// The welcome guide of the real application under Xvfb: the first start
// shows it over the home shell, "Scan a book" lands on the scan route over
// home, the back key marks it seen once and the next start shows no guide;
// at a large text scale the pages do not swipe. Pictures of every page at
// three widths; it stays dark with the light theme chosen.
#include "app/router.h"
#include "app/veltrane_app_model.h"
#include "features/welcome/welcome_screen_model.h"
#include "platform/desktop_settings.h"
#include "support/async.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "theme/app_theme.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace veltrane;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// The key in the secure store that reads "1" once the guide has been left, by whichever way out.
const QString kSeen = QStringLiteral("seenWelcome");

// Starts the whole application, more than once in some tests, and works it with real mouse and key
// events. The helpers look items up anew at each call, because a new start or a change of page
// replaces them.
class WelcomeGuideUi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test body, so no window is ever opened without a
        // display.
        if (qEnvironmentVariableIsSet("VELTRANE_NO_DISPLAY"))
            GTEST_SKIP() << "no display";
        AppTheme::loadFonts();
    }

    // A start of the application; `secure` carries the settings over from
    // an earlier start.
    void start(std::shared_ptr<InMemorySecureStore> secure = nullptr, bool seen = false)
    {
        // The earlier application is taken down completely before the next is built, so two never
        // run side by side. This also leaves the window pointer stale until it is set again below.
        app.reset();
        app = std::make_unique<test::SignedOutAppWindow>();
        if (secure)
            app->fixture.secure = std::move(secure);
        // Must be set, like the store, before openWindow starts the application. The second start
        // in the back key test leaves it false too, so there the carried-over store alone keeps
        // the guide away.
        app->welcomeSeen = seen;
        // Either screen counts as started, which serves first and later starts alike. The look-up
        // goes through app and not through this fixture's item(), whose window pointer is not yet
        // the new one.
        const ::testing::AssertionResult started = app->openWindow({.activate = true, .ready = [this] {
            return app->item(QStringLiteral("home-shell")) || app->item(QStringLiteral("welcome-screen"));
        }});
        // Taken over before the assertion, so that the pointer belongs to the current application
        // even when the start failed.
        window = app->window;
        ASSERT_TRUE(started);
    }

    // Needed after start(), which is content with the home shell and may return before the guide
    // has appeared over it.
    bool waitForGuide()
    {
        return waitUntil([&] { return item(QStringLiteral("welcome-screen")) != nullptr; });
    }

    QQuickItem *item(const QString &name) const { return visibleItem(window, name); }

    // Found through the view's model, as the test has no direct hold on the application's own
    // objects. Null when the view is not visible or has no model, and stack() is then an empty
    // list.
    Router *router() const
    {
        QQuickItem *view = item(QStringLiteral("veltrane-app"));
        auto *model = view ? view->property("model").value<VeltraneAppModel *>() : nullptr;
        return model ? model->router() : nullptr;
    }

    // The locations from the bottom page to the top one: with the guide over the home shell it is
    // "/" and then "/welcome".
    QStringList stack() const
    {
        QStringList out;
        if (Router *r = router())
            for (const Router::Page &page : r->pages())
                out << page.match.location;
        return out;
    }

    // Null once the guide has closed, so callers fetch it while the guide is on show.
    WelcomeScreenModel *guide() const
    {
        QQuickItem *screen = item(QStringLiteral("welcome-screen"));
        return screen ? screen->property("model").value<WelcomeScreenModel *>() : nullptr;
    }

    // A missing item fails the test but ends this helper alone; the caller carries on. The click
    // goes to the item's centre in window coordinates, so the item has to be on screen and
    // uncovered.
    void click(const QString &name)
    {
        QQuickItem *target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
    }

    // A finger's swipe from right to left across the pages.
    void swipeLeft(QQuickItem *over)
    {
        // From 80% to 10% of the width. On an item 1200 wide that is from 960 to 120, in twelve
        // moves of 70 pixels, 16 ms apart. The moves in between are what make it a drag; a press
        // and a distant release would not do.
        const QPointF from = over->mapToScene(QPointF(over->width() * 0.8, over->height() / 2));
        const QPointF to = over->mapToScene(QPointF(over->width() * 0.1, over->height() / 2));
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from.toPoint());
        for (int step = 1; step <= 12; ++step) {
            const QPointF at = from + (to - from) * (step / 12.0);
            QTest::mouseMove(window, at.toPoint(), 16);
        }
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, to.toPoint(), 16);
    }

    void backKey()
    {
        // Alt and Left is the desktop's back key. Events are processed once so the handler has
        // run, but the page change may take longer, so callers wait for its outcome.
        QTest::keyClick(window, Qt::Key_Left, Qt::AltModifier);
        QCoreApplication::processEvents();
    }

    void escapeKey()
    {
        QTest::keyClick(window, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }

    // Empty when the item is not visible, so a comparison with real text fails plainly without
    // dereferencing null.
    QString textOf(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }

    // Owns the window and the store; a test that wants the settings after the next start has to
    // keep its own shared pointer to them.
    std::unique_ptr<test::SignedOutAppWindow> app;
    QQuickWindow *window = nullptr;
};

} // namespace

TEST_F(WelcomeGuideUi, TheFirstStartShowsTheGuideAndScanLandsOnTheScanRouteOverHome)
{
    start();
    ASSERT_TRUE(waitForGuide()) << "the first start showed no guide";
    // The home shell lies under the guide from the beginning, so leaving the guide has a page to
    // return to.
    EXPECT_EQ(stack(), QStringList({"/", "/welcome"}));
    settleWindow(window);
    EXPECT_EQ(textOf(QStringLiteral("welcome-search")), QStringLiteral("Search for your first book"));
    // The guide's last button is wholly on screen, also in windows too
    // short for the pages' usual height.
    for (int height : {800, 720, 660}) {
        window->resize(1280, height);
        // The window system applies a new size in its own time; measuring earlier would test the
        // previous height.
        ASSERT_TRUE(waitUntil([&] { return window->height() == height; }));
        settleWindow(window, std::chrono::milliseconds(300));
        QQuickItem *last = item(QStringLiteral("welcome-account"));
        ASSERT_NE(last, nullptr);
        // The point (0, height) is the button's lower edge. In a window 660 high it must come out
        // at 660 or less.
        EXPECT_LE(last->mapToScene(QPointF(0, last->height())).y(), window->height())
            << "the last button is cut off at 1280x" << height;
    }
    window->resize(1280, 800);
    settleWindow(window, std::chrono::milliseconds(300));

    // The pages beside the shown one are out of sight: not showing to a
    // screen reader either, nor Tab stops.
    // Hidden items too: the pages beside the shown one.
    std::function<QQuickItem *(QQuickItem *, const QString &)> anyItem = [&](QQuickItem *from, const QString &name) {
        // Searches depth first and looks at each item whatever its visibility, which the pages
        // beside the shown one need. It is a std::function because a lambda held in auto could not
        // call itself by name.
        if (from->objectName() == name)
            return from;
        for (QQuickItem *child : from->childItems())
            if (QQuickItem *found = anyItem(child, name))
                return found;
        return static_cast<QQuickItem *>(nullptr);
    };
    QQuickItem *second = anyItem(window->contentItem(), QStringLiteral("guide-page-2"));
    ASSERT_NE(second, nullptr);
    QQuickItem *secondTitle = anyItem(second, QStringLiteral("guide-page-title"));
    ASSERT_NE(secondTitle, nullptr);
    EXPECT_FALSE(test::AccessibilityProbe::showing(secondTitle)) << "an off-screen page reads as showing";
    // Searched within page 1, since the title has the same object name on each page.
    QQuickItem *firstTitle = visibleItem(item(QStringLiteral("guide-page-1")), QStringLiteral("guide-page-title"));
    ASSERT_NE(firstTitle, nullptr);
    EXPECT_TRUE(test::AccessibilityProbe::showing(firstTitle));
    click(QStringLiteral("welcome-next"));
    // The second title may read as showing while the slide is still under way, so the first one is
    // checked after another half second, when the movement is over.
    ASSERT_TRUE(waitUntil([&] { return test::AccessibilityProbe::showing(secondTitle); }));
    settleWindow(window, std::chrono::milliseconds(500));
    EXPECT_FALSE(test::AccessibilityProbe::showing(firstTitle)) << "the page slid away still reads as showing";

    click(QStringLiteral("welcome-scan"));
    // The scan page takes the guide's place in the stack. Had it been put on top of the guide,
    // going back would lead to the guide again and not home.
    ASSERT_TRUE(waitUntil([&] { return stack() == QStringList({"/", "/scan"}); })) << stack().join(' ').toStdString();
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("scan-screen")) != nullptr; }));
    EXPECT_EQ(item(QStringLiteral("welcome-screen")), nullptr);
    // Leaving by "Scan a book" counts as having seen the guide, just as closing it does.
    EXPECT_EQ(app->fixture.secure->values().value(kSeen), QStringLiteral("1"));

    // Escape from the scan screen goes back, to the home shell.
    escapeKey();
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("home-shell")) != nullptr; }));
    EXPECT_EQ(stack(), QStringList({"/"}));
}

TEST_F(WelcomeGuideUi, TheBackKeyMarksItSeenOnceAndTheNextStartShowsNoGuide)
{
    start();
    ASSERT_TRUE(waitForGuide());
    settleWindow(window);
    // Counted after the start has settled, so writes made while starting up do not matter and the
    // difference is what the back key caused.
    const int writes = app->fixture.secure->writeCount();
    backKey();
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("home-shell")) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return app->fixture.secure->values().value(kSeen) == QStringLiteral("1"); }));
    settleWindow(window);
    // The settling before this gives a second, late write time to show up, so exactly one more
    // means it was marked once.
    EXPECT_EQ(app->fixture.secure->writeCount(), writes + 1);
    EXPECT_EQ(stack(), QStringList({"/"}));

    // The next start, on the same settings.
    std::shared_ptr<InMemorySecureStore> settings = app->fixture.secure;
    // The shared pointer keeps the store alive while start() destroys the application that used
    // it.
    start(settings);
    ASSERT_NE(item(QStringLiteral("home-shell")), nullptr);
    // Past the first frame and the welcome check.
    settleWindow(window, std::chrono::milliseconds(800));
    // Nothing signals that a guide will not come, so its absence is checked after a fixed wait and
    // not at once.
    EXPECT_EQ(item(QStringLiteral("welcome-screen")), nullptr);
    EXPECT_EQ(stack(), QStringList({"/"}));
}

// Escape leaves the guide as the back key does: seen, and home.
TEST_F(WelcomeGuideUi, EscapeClosesTheGuideAsTheBackKey)
{
    start();
    ASSERT_TRUE(waitForGuide());
    settleWindow(window);
    escapeKey();
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("home-shell")) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return app->fixture.secure->values().value(kSeen) == QStringLiteral("1"); }));
    EXPECT_EQ(stack(), QStringList({"/"}));
    // Escape on the home shell itself goes nowhere.
    escapeKey();
    // Gives a wrong navigation time to happen before the stack is compared.
    settleWindow(window);
    EXPECT_EQ(stack(), QStringList({"/"}));
}

TEST_F(WelcomeGuideUi, PagesSwipeAtNormalTextAndStepOnlyWithNextAtLargeText)
{
    FixedDesktopSettings source;
    DesktopSettings desktop(&source);
    start();
    // Done after start(), because it needs the running application's engine. From here on the text
    // scale follows source, which the test can change while the guide is open.
    AppTheme::useDesktopSettings(app->engine, &desktop);
    ASSERT_TRUE(waitForGuide());
    settleWindow(window);
    WelcomeScreenModel *model = guide();
    ASSERT_NE(model, nullptr);

    QQuickItem *pager = item(QStringLiteral("welcome-pager"));
    ASSERT_NE(pager, nullptr);
    swipeLeft(pager);
    // The guide opens at index 0, so one swipe makes it 1. This also proves that the simulated
    // swipe works, without which the later check that nothing moves would mean little.
    ASSERT_TRUE(waitUntil([&] { return model->pageIndex() == 1; })) << "a swipe did not move on";
    settleWindow(window);

    // At twice the normal text size the pager gives way to a single page, in the running guide and
    // without losing the page reached.
    source.setTextScale(2);
    ASSERT_TRUE(waitUntil([&] { return !model->pagerShown(); }));
    settleWindow(window);
    EXPECT_EQ(item(QStringLiteral("welcome-pager")), nullptr);
    QQuickItem *single = item(QStringLiteral("welcome-single-page"));
    ASSERT_NE(single, nullptr);
    swipeLeft(single);
    settleWindow(window);
    EXPECT_EQ(model->pageIndex(), 1) << "the pages swiped at a large text scale";

    // "Next" steps on, showing one page at a time.
    QStringList captions;
    // Starts at 1 because the swipe already moved there, so the first pass reads the caption
    // without a click. The three captions that follow belong to indexes 1 to 3 of four pages.
    for (int page = 1; page < WelcomeScreenModel::kPageCount; ++page) {
        if (page > 1)
            click(QStringLiteral("welcome-next"));
        ASSERT_TRUE(waitUntil([&] { return model->pageIndex() == page; }));
        captions << test::visibleItem(single, QStringLiteral("guide-page-caption"))->property("text").toString();
    }
    EXPECT_EQ(captions, QStringList({"MAKE IT YOURS", "SEE THE STORY", "KEEP IT SAFE"}));
    // On the last page the same button changes its role, so the click below closes the guide where
    // earlier ones stepped on.
    EXPECT_EQ(textOf(QStringLiteral("welcome-next")), QStringLiteral("Close guide"));
    settleWindow(window);
    test::saveScreenshot(window, QStringLiteral("welcome-large-text-page-4"));

    click(QStringLiteral("welcome-next"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("home-shell")) != nullptr; }));
    EXPECT_EQ(stack(), QStringList({"/"}));
    EXPECT_EQ(app->fixture.secure->values().value(kSeen), QStringLiteral("1"));
}

// Every page at 1280, 700 and 420 wide; with the light theme chosen the
// guide is drawn dark all the same.
TEST_F(WelcomeGuideUi, PicturesOfEveryPageStayDark)
{
    for (const char *mode : {"dark", "light"}) {
        std::shared_ptr<InMemorySecureStore> settings = std::make_shared<InMemorySecureStore>();
        // Written before the start, so the application finds the chosen theme as it would a
        // setting saved earlier.
        settings->values().insert(QStringLiteral("themeMode"), QString::fromLatin1(mode));
        start(settings);
        ASSERT_TRUE(waitForGuide()) << mode;
        WelcomeScreenModel *model = guide();
        ASSERT_NE(model, nullptr);
        const bool light = QByteArray(mode) == "light";
        // Makes sure the chosen theme has really been applied. Without this wait the light run
        // could take its pictures while the application was still dark, and prove nothing.
        ASSERT_TRUE(waitUntil([&] {
            QQuickItem *view = item(QStringLiteral("veltrane-app"));
            return view && view->property("appliedDark").toBool() == !light;
        }));
        for (int width : {1280, 700, 420}) {
            window->resize(width, 800);
            // The width before ended on the last page, so each width begins again at the first
            // one.
            model->setPageIndex(0);
            for (int page = 0; page < WelcomeScreenModel::kPageCount; ++page) {
                if (page > 0)
                    click(QStringLiteral("welcome-next"));
                ASSERT_TRUE(waitUntil([&] { return model->pageIndex() == page; }));
                // Long enough for the slide to come to rest; a position read in mid-movement would
                // fail the comparison below.
                settleWindow(window, std::chrono::milliseconds(450));
                // The page on show sits inside the pager.
                QQuickItem *pager = item(QStringLiteral("welcome-pager"));
                ASSERT_NE(pager, nullptr);
                // Pages lie side by side, each as wide as the pager: with a pager 700 wide, index
                // 2 must rest at 1400. Half a pixel is allowed for rounding.
                EXPECT_NEAR(pager->property("contentX").toReal(), page * pager->width(), 0.5)
                    << width << " page " << page;
                const QString name = QStringLiteral("welcome-%1-page-%2%3")
                                         .arg(width)
                                         .arg(page + 1)
                                         .arg(light ? QStringLiteral("-light-mode") : QString());
                // An empty path means no picture was written; the pixel check below reads that
                // file back.
                const QString path = test::saveScreenshot(window, name);
                ASSERT_FALSE(path.isEmpty());
                // Dark at the bottom left, where only the shade lies, and
                // the brand's first word in the light text colour.
                const QImage shot(path);
                // Two pixels in from the left and three rows up from the lower end: in a picture
                // 800 high, the pixel at (2, 797).
                const QColor corner = shot.pixelColor(2, shot.height() - 3);
                // Lightness runs from 0 to 255, so below 30 is nearly black; a light page
                // background would be far above it.
                EXPECT_LT(corner.lightness(), 30) << name.toStdString();
                QQuickItem *word = item(QStringLiteral("brand-mark-word-1"));
                ASSERT_NE(word, nullptr);
                EXPECT_EQ(word->property("color").value<QColor>(), QColor(0xF4, 0xF1, 0xEB)) << name.toStdString();

                // The first page's note, unfolded.
                if (page == 0 && !light) {
                    // The note starts folded at each width, which holds because the end of this
                    // block folds it again.
                    EXPECT_EQ(item(QStringLiteral("guide-page-note")), nullptr);
                    click(QStringLiteral("guide-page-note-toggle"));
                    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("guide-page-note")) != nullptr; }));
                    EXPECT_TRUE(textOf(QStringLiteral("guide-page-note"))
                                    .startsWith(QStringLiteral("New books stay in the local library")));
                    settleWindow(window);
                    test::saveScreenshot(window, QStringLiteral("welcome-%1-page-1-note").arg(width));
                    // Folded again before going on, so the next page's click and the next width's
                    // first check find the usual layout.
                    click(QStringLiteral("guide-page-note-toggle"));
                    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("guide-page-note")) == nullptr; }));
                }
            }
        }
    }
}
