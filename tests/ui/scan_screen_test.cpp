// The scan screen of the real application under Xvfb, its lookups pointed at
// the loopback fake of the metadata services: wedge-scanner bursts typed the
// moment "/scan" opens are looked up and saved from the add sheet, one after
// the other; pictures of the screen and of the sheet at three widths in both
// themes.
#include "data/books/book_repository.h"
#include "features/scan/book_add_sheet.h"
#include "features/scan/scan_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_lookup_server.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QKeyEvent>

#include "support/ui/accessibility_audit.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace veltrane;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// The tests feed ISBNs to the scan screen, as queued key events or through its model, and follow
// each one from lookup to add sheet. The fake lookup server has its answers before the window
// opens, so a code can be sent as soon as the screen exists. The sheet's presence and the model's
// busy flag mark the steps: a sheet means the lookup was answered, and no sheet with an idle model
// means the screen can take the next code.
const QString kFirst = QStringLiteral("9780441013593");
const QString kSecond = QStringLiteral("9780141439518");

class ScanScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        // Set before openWindow(), which starts the application with these options. Both the
        // client and the lookup settings come from the fake, so the lookups go to it.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = [this] { return lookup.newClient(); };
            options.lookup = lookup.settings();
        };
        lookup.googleItems(kFirst, {test::FakeLookupServer::volume(
                                       kFirst, QStringLiteral("Dune"),
                                       {{"authors", Json::array({"Frank Herbert"})},
                                        {"description", "A desert planet, a noble family and the spice that "
                                                        "everyone wants. The first book of the saga."}})});
        lookup.googleItems(kSecond, {test::FakeLookupServer::volume(kSecond, QStringLiteral("Emma"),
                                                                    {{"authors", Json::array({"Jane Austen"})}})});
        ASSERT_TRUE(openWindow({.size = {1280, 900}, .activate = true}));
    }

    // Hides the base class's helper of the same name. It gives null when no shell is visible, and
    // openScan() does not check for that, so the home screen must be up first.
    HomeShellModel *homeShell() const
    {
        QQuickItem *shell = visibleItem(window, QStringLiteral("home-shell"));
        return shell ? shell->property("shell").value<HomeShellModel *>() : nullptr;
    }
    QQuickItem *scanPage() const { return visibleItem(window, QStringLiteral("scan-screen")); }
    // Null until the page is visible, which is how openScan() knows that it has arrived.
    ScanScreenModel *scan() const
    {
        QQuickItem *page = scanPage();
        return page ? page->property("screen").value<ScanScreenModel *>() : nullptr;
    }
    // The sheet's body (the popup is no item).
    QQuickItem *sheet() const { return visibleItem(window, QStringLiteral("add-sheet-body")); }
    BookAddSheet *sheetModel() const
    {
        QQuickItem *item = sheet();
        return item ? item->property("model").value<BookAddSheet *>() : nullptr;
    }
    // An empty string stands for no sheet, so a comparison with a title fails cleanly instead of
    // reading a null item.
    QString sheetTitle() const
    {
        QQuickItem *title = visibleItem(window, QStringLiteral("add-sheet-title"));
        return title ? title->property("text").toString() : QString();
    }

    // Returns as soon as the model exists, without letting the window settle, so a burst sent next
    // arrives while the screen is still fresh.
    void openScan()
    {
        homeShell()->context()->push(QStringLiteral("/scan"));
        ASSERT_TRUE(waitUntil([&] { return scan() != nullptr; }));
    }

    // What a keyboard-wedge scanner sends: the digits and Enter, all queued
    // at once, before the application handles any of them.
    void burst(const QString &digits)
    {
        auto post = [this](int key, const QString &text) {
            // postEvent takes ownership of the event, so it must be on the heap and is not deleted
            // here.
            QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
            QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
        };
        // Qt's digit keys are consecutive, so '7' becomes Key_0 + 7, which is Key_7. A character
        // that is no digit has the value -1 and would give a wrong key, so pass digits only.
        for (QChar c : digits)
            post(Qt::Key_0 + c.digitValue(), QString(c));
        post(Qt::Key_Return, QStringLiteral("\r"));
    }

    void click(QQuickItem *item)
    {
        ASSERT_NE(item, nullptr);
        // The centre is worked out in the item's own coordinates and then mapped to the window: an
        // unscaled 100 by 40 item at (200, 300) is clicked at (250, 320).
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }

    // Counts what the repository holds, independently of what the screen says was saved.
    qsizetype copies() { return test::runTask(registry->facet<BooksFacet>().bookRepository()->getAll()).size(); }

    void shoot(const QString &name)
    {
        // Parks the pointer near the top right corner so that the last clicked item is not
        // pictured under it. The place follows the current width: x is 1270 at 1280 wide and 410
        // at 420.
        QTest::mouseMove(window, QPoint(window->width() - 10, 10));
        settleWindow(window);
        saveScreenshot(window, name);
    }

    test::FakeLookupServer lookup;
};

} // namespace

TEST_F(ScanScreenUi, ScannerBurstsRightAfterOpeningAreLookedUpAndSaved)
{
    ASSERT_NO_FATAL_FAILURE(openScan());
    burst(kFirst);
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    // The whole burst leads to a single lookup, not one for each key.
    EXPECT_EQ(lookup.googleRequests(kFirst), 1);
    EXPECT_EQ(sheetTitle(), QStringLiteral("Dune"));
    // The click goes to where the button is at that moment, so the sheet is given time to come to
    // rest.
    settleWindow(window, std::chrono::milliseconds(400));
    click(visibleItem(window, QStringLiteral("add-sheet-add")));
    // The sheet's going is not enough: the model must be idle too before the status and the number
    // of copies are read.
    ASSERT_TRUE(waitUntil([&] { return sheet() == nullptr && !scan()->busy(); }));
    EXPECT_EQ(scan()->status(), QStringLiteral("Book saved to your library. Ready for another."));
    EXPECT_EQ(copies(), 1);

    // The field holds the focus with its text selected: the next burst
    // replaces the last ISBN.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *focused = window->activeFocusItem();
        return focused && focused->objectName() == QStringLiteral("scan-isbn-field");
    }));
    burst(kSecond);
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    // Had the second burst been added to the first, the field would hold 26 digits.
    EXPECT_EQ(scan()->text(), kSecond);
    EXPECT_EQ(sheetTitle(), QStringLiteral("Emma"));
    settleWindow(window, std::chrono::milliseconds(400));
    click(visibleItem(window, QStringLiteral("add-sheet-add")));
    ASSERT_TRUE(waitUntil([&] { return sheet() == nullptr && !scan()->busy(); }));
    EXPECT_EQ(copies(), 2);
}

TEST_F(ScanScreenUi, PicturesOfTheScreenAndTheSheetAtThreeWidthsInBothThemes)
{
    ASSERT_NO_FATAL_FAILURE(openScan());
    struct Width {
        int width;
        const char *name;
    };
    // Each round takes over the window from the one before, so it must end at full width, with the
    // sheet closed and the model idle.
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        useTheme(mode);
        // The screen after an invalid code: the status and the recovery actions.
        scan()->setText(QStringLiteral("036000291452"));
        scan()->submit();
        // The accessibility check runs in one theme only, before the window is narrowed.
        if (mode == ThemeMode::dark) {
            EXPECT_TRUE(test::noAccessibilityGaps(window));
        }
        // The names combine width and theme, as in "scan-700-dark". With the sheet's pictures that
        // makes twelve: two subjects, three widths and two themes.
        for (const Width &w : {Width{1280, "1280"}, Width{700, "700"}, Width{420, "420"}}) {
            window->resize(w.width, 900);
            shoot(QStringLiteral("scan-%1-%2").arg(QLatin1String(w.name), theme));
        }
        // Back to full width, so that the sheet opens there in both rounds and is narrowed only
        // for its pictures.
        window->resize(1280, 900);
        scan()->setText(kFirst);
        scan()->submit();
        ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
        if (mode == ThemeMode::dark) {
            // The sheet is a dialog named after its edition.
            test::settleWindow(window);
            QQuickItem *body = item(QStringLiteral("add-sheet-body"));
            ASSERT_NE(body, nullptr);
            // Only the first four characters are compared, so the check holds whatever edition
            // follows "Add ".
            EXPECT_EQ(test::AccessibilityProbe::name(test::AccessibilityProbe::popupOf(body)).left(4).toStdString(), "Add ");
            EXPECT_TRUE(test::noAccessibilityGaps(window));
        }
        for (const Width &w : {Width{1280, "1280"}, Width{700, "700"}, Width{420, "420"}}) {
            window->resize(w.width, 900);
            shoot(QStringLiteral("scan-sheet-%1-%2").arg(QLatin1String(w.name), theme));
        }
        window->resize(1280, 900);
        // Cancelled and not added, so the same ISBN can be looked up in the second round without a
        // copy saved by the first.
        sheetModel()->cancel();
        ASSERT_TRUE(waitUntil([&] { return sheet() == nullptr && !scan()->busy(); }));
    }
}
