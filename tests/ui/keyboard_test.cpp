// The shelf of the real application driven with the keyboard alone, under
// Xvfb: Tab reaches every control and each stop shows its focus mark in the
// picture; Enter and Space operate buttons, chips, switches and cards; the
// filter dialog and a card's actions sheet take the keys while open and give
// the focus back when they close. The accessible press action (what the
// desktop's accessibility bus sends for "Press") does what a click does.
#include "app/library_bootstrap_model.h"
#include "app/qml_engine_setup.h"
#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/books/book_repository.h"
#include "data/db/connection.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/theme_facet.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "data/movements/movement_service.h"
#include "support/fake_cover_picker.h"
#include "support/fake_file_picker.h"
#include "support/test_files.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/cover_picture.h"
#include "support/ui/quick_items.h"
#include "support/ui/screenshot_dir.h"

#include <QAccessible>
#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace veltrane;
using veltrane::test::AccessibilityProbe;
using veltrane::test::itemText;
using veltrane::test::waitUntil;

namespace {

constexpr int kCopies = 12;

void collect(QQuickItem *item, const std::function<bool(QQuickItem *)> &pred, QList<QQuickItem *> &out)
{
    if (pred(item))
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, pred, out);
}

bool isCard(QQuickItem *item)
{
    return item && item->objectName().startsWith(QStringLiteral("book-card-")) &&
           item->objectName().mid(10).toLongLong() > 0;
}

QCoro::Task<int> fillLibrary(QString documents)
{
    const QString folder = QDir(documents).filePath(QStringLiteral("libraries/local-v1"));
    QDir().mkpath(folder);
    AppDatabase db(QDir(folder).filePath(QStringLiteral("library.sqlite")));
    auto job = db.run([](Connection &c) {
        test::LibraryProfile profile;
        profile.copies = kCopies;
        profile.seed = 99;
        profile.wishlistPercent = 0;
        profile.loanedPercent = 0;
        profile.departedPercent = 0;
        profile.removedPercent = 0;
        test::generateLibrary(c, profile);
        // No picture from the network.
        c.execute("UPDATE books SET cover_url=NULL, local_cover_path=NULL");
        return int(*c.queryInt64("SELECT COUNT(*) FROM books WHERE deleted=0 AND list=0 AND ownership_state=0"));
    });
    co_return co_await job;
}

class KeyboardUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsSet("VELTRANE_NO_DISPLAY"))
            GTEST_SKIP() << "no display";
        AppTheme::loadFonts();
        shelfTotal = test::runTask(fillLibrary(fixture.docs.path()), std::chrono::seconds(60));
        ASSERT_EQ(shelfTotal, kCopies);
        fixture.configure = [p = picker, f = files](ProviderRegistry::Options &options) {
            options.coverPicker = p;
            options.filePicker = f;
        };
        ASSERT_TRUE(openWindow({.activate = true,
                                .ready = [this] { return cards().size() >= 6; },
                                .timeout = std::chrono::seconds(60)}))
            << "the shelf never showed its cards";
        settle();
    }

    QQuickItem *item(const QString &name) const { return test::visibleItem(window, name); }
    QQuickItem *focused() const { return window->activeFocusItem(); }
    QString focusedName() const { return focused() ? focused()->objectName() : QStringLiteral("(nothing)"); }

    QList<QQuickItem *> cards() const
    {
        QList<QQuickItem *> out;
        collect(window->contentItem(), [](QQuickItem *i) { return isCard(i) && i->isVisible(); }, out);
        return out;
    }

    QObject *shelf() const
    {
        QQuickItem *page = item(QStringLiteral("shelf-page-library"));
        return page ? page->property("screen").value<QObject *>() : nullptr;
    }

    QString location() const
    {
        QQuickItem *app = item(QStringLiteral("veltrane-app"));
        QObject *model = app ? app->property("model").value<QObject *>() : nullptr;
        QObject *router = model ? model->property("router").value<QObject *>() : nullptr;
        return router ? router->property("currentLocation").toString() : QString();
    }

    void settle(int ms = 300) { test::settleWindow(window, std::chrono::milliseconds(ms)); }

    void type(const char *text)
    {
        for (const char *c = text; *c; ++c)
            QTest::keyClick(window, *c);
        QCoreApplication::processEvents();
    }

    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(window, k, mods);
        QCoreApplication::processEvents();
    }

    // The ring our components draw: a visible FocusRing at or inside the
    // focused item, or the grid's ring round the current card.
    QQuickItem *ringOf(QQuickItem *focus) const
    {
        if (isCard(focus))
            return item(QStringLiteral("book-grid-focus"));
        QList<QQuickItem *> rings;
        collect(focus, [](QQuickItem *i) { return i->objectName() == QStringLiteral("focus-ring") && i->isVisible(); },
                rings);
        return rings.isEmpty() ? nullptr : rings.first();
    }

    // Whether the picture shows the focus ring: the middle of its top and
    // left edges carries the ring's colour.
    bool ringPainted(QQuickItem *ring, const QImage &frame) const
    {
        QQuickItem *painted = ring;
        if (ring->objectName() != QStringLiteral("focus-ring")) {
            QList<QQuickItem *> inner;
            collect(ring, [](QQuickItem *i) { return i->objectName() == QStringLiteral("focus-ring"); }, inner);
            if (inner.isEmpty())
                return false;
            painted = inner.first();
        }
        const QObject *border = painted->property("border").value<QObject *>();
        const QColor colour = border ? border->property("color").value<QColor>() : QColor();
        const QRectF r = painted->mapRectToScene(QRectF(0, 0, painted->width(), painted->height()));
        const qreal dpr = frame.devicePixelRatio();
        // Ring edges may sit on half pixels: look at the few pixels across
        // each edge.
        auto near = [&](QPointF p, QPointF step) {
            for (int k = 0; k < 4; ++k) {
                const QPoint at = ((p + step * k) * dpr).toPoint();
                if (!frame.rect().contains(at))
                    continue;
                const QColor c = frame.pixelColor(at);
                if (qAbs(c.red() - colour.red()) < 40 && qAbs(c.green() - colour.green()) < 40 &&
                    qAbs(c.blue() - colour.blue()) < 40)
                    return true;
            }
            return false;
        };
        return near({r.center().x(), r.top() - 0.5}, {0, 1}) && near({r.left() - 0.5, r.center().y()}, {1, 0});
    }

    // What is wrong with the focus mark of the focused item, or "".
    std::string focusMarkFault()
    {
        QQuickItem *focus = focused();
        if (!focus)
            return "nothing has the focus";
        const std::string name = focus->objectName().toStdString() + " (" + focus->metaObject()->className() + ")";
        if (QQuickItem *ring = ringOf(focus)) {
            settle(250);
            const QImage frame = window->grabWindow();
            if (ringPainted(ring, frame))
                return {};
            frame.save(QDir(veltrane::test::screenshotDir()).filePath(QStringLiteral("keyboard-focus-missing.png")));
            return name + ": its ring is not in the picture (keyboard-focus-missing.png)";
        }
        // Material's own controls draw their focus: a text field its
        // focused border, buttons, switches and entries their focus halo.
        if (focus->inherits("QQuickTextField") || focus->inherits("QQuickTextArea"))
            return {};
        const QByteArray type = focus->metaObject()->className();
        for (const char *material : {"ToolButton", "Switch", "ThemedSwitch", "ItemDelegate", "MenuItem", "CheckBox"})
            if (type.startsWith(material) && focus->property("visualFocus").toBool())
                return {};
        return name + ": no focus mark";
    }

    // Presses Tab (or Shift+Tab) until the focused item is the one wanted;
    // every stop on the way must show its focus mark.
    ::testing::AssertionResult tabUntil(const std::function<bool(QQuickItem *)> &wanted, const std::string &what,
                                        bool backwards = false, int limit = 40)
    {
        for (int i = 0; i < limit; ++i) {
            key(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
            const std::string fault = focusMarkFault();
            if (!fault.empty())
                return ::testing::AssertionFailure() << "on the way to " << what << ": " << fault;
            if (focused() && wanted(focused()))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << what << " not reached; focus is on " << focusedName().toStdString();
    }

    // Presses Tab until the item named `name` has the focus; every stop on
    // the way is a control in view (its mark is not looked at).
    ::testing::AssertionResult tabToInView(const QString &name, int limit = 60)
    {
        for (int i = 0; i < limit; ++i) {
            key(Qt::Key_Tab);
            settle(60);
            std::string fault = nothingFault();
            if (fault.empty())
                fault = placeFault();
            if (!fault.empty())
                return ::testing::AssertionFailure() << "on the way to " << name.toStdString() << ": " << fault;
            if (focusedName() == name)
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << name.toStdString() << " not reached; focus is on "
                                             << focusedName().toStdString();
    }

    ::testing::AssertionResult tabTo(const QString &name, bool backwards = false)
    {
        return tabUntil([&](QQuickItem *i) { return i->objectName() == name; }, name.toStdString(), backwards);
    }

    // The item itself or the nearest ancestor with an object name.
    static bool within(QQuickItem *item, const QString &name)
    {
        for (QQuickItem *i = item; i; i = i->parentItem())
            if (i->objectName() == name)
                return true;
        return false;
    }

    void shoot(const QString &name)
    {
        settle(400);
        test::saveScreenshot(window, name);
    }

    static std::string describe(QQuickItem *item)
    {
        return item->objectName().toStdString() + " (" + item->metaObject()->className() + ")";
    }

    // What is wrong with the item that has the focus as a place for the
    // keys, or "": there is one, it shows, and it is a control (a Tab stop,
    // a field, or the current entry of a view that is one), not the
    // window, a page or a dialog's own frame.
    std::string nothingFault() const
    {
        QQuickItem *focus = focused();
        if (!focus)
            return "nothing has the focus";
        if (focus == window->contentItem())
            return "the focus is on the window itself";
        if (!focus->isVisible())
            return "the focus is on a hidden item, " + describe(focus);
        if (focus->inherits("QQuickPopupItem"))
            return "the focus is on a dialog's frame, not on a control in it";
        if (focus->inherits("QQuickTextInput") || focus->inherits("QQuickTextEdit") || focus->activeFocusOnTab())
            return {};
        for (QQuickItem *up = focus->parentItem(); up; up = up->parentItem())
            if (up->isFocusScope() && up->activeFocusOnTab())
                return {};
        return "the focus is on " + describe(focus) + ", which no key operates";
    }

    // What is wrong with where the focused item lies, or "": inside the
    // window and inside every scrolling view that holds it (one taller than
    // the view: partly).
    std::string placeFault() const
    {
        QQuickItem *focus = focused();
        if (!focus)
            return "nothing has the focus";
        const QRectF at = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()));
        auto inside = [&](const QRectF &view) {
            if (at.height() > view.height() || at.width() > view.width())
                return view.intersects(at);
            return view.adjusted(-1, -1, 1, 1).contains(at);
        };
        auto where = [&] {
            return describe(focus) + " at " + std::to_string(int(at.x())) + "," + std::to_string(int(at.y())) +
                   " size " + std::to_string(int(at.width())) + "x" + std::to_string(int(at.height()));
        };
        if (!inside(QRectF(0, 0, window->width(), window->height())))
            return where() + " lies outside the window";
        for (QQuickItem *up = focus->parentItem(); up; up = up->parentItem()) {
            if (!up->inherits("QQuickFlickable"))
                continue;
            if (!inside(up->mapRectToScene(QRectF(0, 0, up->width(), up->height()))))
                return where() + " lies outside its scrolling view " + describe(up);
        }
        return {};
    }

    // Waits until the focus is on a control; the fault if it never is.
    std::string focusLanded()
    {
        waitUntil([&] { return nothingFault().empty(); }, std::chrono::seconds(5));
        return nothingFault();
    }

    // Tab from where the focus is round the page until a stop comes again;
    // every stop is a control in view. `atStop` runs at each new stop.
    // The names of the stops, in order.
    QStringList walkRound(const std::function<void(QQuickItem *)> &atStop = {}, int limit = 120)
    {
        QStringList names;
        QList<QQuickItem *> seen;
        if (nothingFault().empty()) {
            seen.append(focused());
            names.append(focusedName());
        }
        for (int i = 0; i < limit; ++i) {
            key(Qt::Key_Tab);
            // The scrolling follows after the layout of the next frame.
            settle(60);
            const std::string fault = nothingFault();
            EXPECT_EQ(fault, "") << "after " << names.join(QStringLiteral(", ")).toStdString();
            if (!fault.empty())
                return names;
            if (seen.contains(focused()))
                return names;
            seen.append(focused());
            names.append(focused()->objectName());
            EXPECT_EQ(placeFault(), "") << "stop " << names.size();
            if (atStop)
                atStop(focused());
        }
        ADD_FAILURE() << "the Tab stops never came round again: " << names.join(QStringLiteral(", ")).toStdString();
        return names;
    }

    ScreenContext *context() const
    {
        QQuickItem *app = item(QStringLiteral("veltrane-app"));
        QObject *model = app ? app->property("model").value<QObject *>() : nullptr;
        return model ? model->property("context").value<ScreenContext *>() : nullptr;
    }

    // What a screen reader reads at the focused control: its name, role
    // and description.
    static QString spoken(QQuickItem *item)
    {
        const QString description = AccessibilityProbe::description(item);
        return QStringLiteral("%1 [%2]%3")
            .arg(AccessibilityProbe::name(item))
            .arg(AccessibilityProbe::role(item))
            .arg(description.isEmpty() ? QString() : QStringLiteral(" — ") + description);
    }
    // Tab from where the focus is until `last` has it; the stops on the
    // way, each with what is read there, are kept as a test property.
    // The walk ends early where a stop comes round again.
    QStringList walkTo(const QString &last, const std::string &record, int limit = 80)
    {
        QStringList walk;
        QList<QQuickItem *> seen;
        for (int i = 0; i < limit; ++i) {
            key(Qt::Key_Tab);
            settle(60);
            if (!focused() || seen.contains(focused()))
                break;
            seen << focused();
            walk << focusedName() + QStringLiteral(": ") + spoken(focused());
            EXPECT_EQ(placeFault(), "") << walk.last().toStdString();
            if (focusedName() == last)
                break;
        }
        RecordProperty(record, walk.join(QStringLiteral(" | ")).toStdString());
        return walk;
    }

    std::shared_ptr<test::FakeCoverPicker> picker = std::make_shared<test::FakeCoverPicker>();
    std::shared_ptr<test::FakeFilePicker> files = std::make_shared<test::FakeFilePicker>();
    test::TempDir pictures;
    int shelfTotal = 0;
};

} // namespace

TEST_F(KeyboardUi, WalksTheShelfWithTheKeyboardAlone)
{
    QObject *model = shelf();
    ASSERT_NE(model, nullptr);

    // Through the sidebar to the search field, then type a search.
    ASSERT_TRUE(tabTo(QStringLiteral("shelf-search")));
    type("zzqx");
    // On a loaded machine the search's pause can pass between two keys: the
    // chip may show a first part before the whole text is applied.
    ASSERT_TRUE(waitUntil([&] {
        return item(QStringLiteral("shelf-chip-search")) != nullptr &&
               model->property("searchText").toString() == QStringLiteral("zzqx");
    })) << model->property("searchText").toString().toStdString();
    // Its removable chip, reached with Tab, takes it away with Enter; the
    // focus stays near, on "Filter shelf".
    ASSERT_TRUE(tabTo(QStringLiteral("shelf-chip-search")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return model->property("searchText").toString().isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return cards().size() >= 6; }));
    EXPECT_EQ(focusedName().toStdString(), "shelf-filter-button");
    EXPECT_EQ(focusMarkFault(), "");

    // The sort menu: Enter opens it, the arrows choose, Enter takes the
    // second order.
    ASSERT_TRUE(tabTo(QStringLiteral("shelf-sort"), true));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("shelf-sort-1")) != nullptr; }));
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shelf-sort-1"); })) << focusedName().toStdString();
    shoot(QStringLiteral("keyboard-focus-sort-menu-dark"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return model->property("sort").toInt() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shelf-sort"); })) << focusedName().toStdString();

    // A status chip: Space selects it, Enter deselects it.
    ASSERT_TRUE(tabTo(QStringLiteral("shelf-status-1")));
    shoot(QStringLiteral("keyboard-focus-chip-dark"));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return model->property("statuses").toList() == QVariantList{1}; }));
    EXPECT_TRUE(item(QStringLiteral("shelf-status-1"))->property("selected").toBool());
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return model->property("statuses").toList().isEmpty(); }));

    // The filter dialog: opened with Enter, the first field takes the keys,
    // a switch turns on with Space, and Enter applies.
    ASSERT_TRUE(tabTo(QStringLiteral("shelf-filter-button"), true));
    shoot(QStringLiteral("keyboard-focus-filter-button-dark"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("filter-author"); }))
        << focusedName().toStdString();
    type("Ann");
    ASSERT_TRUE(tabUntil([](QQuickItem *i) { return within(i, QStringLiteral("filter-loaned")); }, "the loaned switch"));
    EXPECT_EQ(AccessibilityProbe::name(focused()).toStdString(), "Loaned copies");
    shoot(QStringLiteral("keyboard-focus-filter-switch-dark"));
    key(Qt::Key_Space);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return model->property("hasAdvancedFilters").toBool(); }));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("shelf-chip-author")) != nullptr; }));
    EXPECT_NE(item(QStringLiteral("shelf-chip-loaned")), nullptr);
    // The focus is back on the button, with its ring.
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shelf-filter-button"); }))
        << focusedName().toStdString();
    EXPECT_EQ(focusMarkFault(), "");

    // Reset through the dialog again: Escape cancels it, then Reset and Apply.
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("filter-author"); }));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shelf-filter-button"); }));
    EXPECT_TRUE(model->property("hasAdvancedFilters").toBool()) << "Escape applied nothing";
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("filter-author"); }));
    ASSERT_TRUE(tabTo(QStringLiteral("filter-reset")));
    key(Qt::Key_Return);
    ASSERT_TRUE(tabTo(QStringLiteral("filter-apply")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !model->property("hasAdvancedFilters").toBool(); }));
    ASSERT_TRUE(waitUntil([&] { return cards().size() >= 6; }));
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shelf-filter-button"); }));

    // Into the grid: the first card, then the next with the arrow key.
    ASSERT_TRUE(tabUntil(isCard, "a card"));
    QQuickItem *first = focused();
    key(Qt::Key_Right);
    ASSERT_TRUE(isCard(focused()));
    QQuickItem *second = focused();
    EXPECT_NE(first, second);
    EXPECT_EQ(focusMarkFault(), "");
    shoot(QStringLiteral("keyboard-focus-card-dark"));
    const QString secondId = second->objectName().mid(10);

    // The card's actions: the menu key opens the sheet on its first entry;
    // Escape closes it and the card has the focus again.
    key(Qt::Key_Menu);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("book-actions-move"); }))
        << focusedName().toStdString();
    EXPECT_EQ(focusMarkFault(), "");
    shoot(QStringLiteral("keyboard-focus-sheet-dark"));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return focused() == second; })) << focusedName().toStdString();
    // Shift+F10 does the same; Tab reaches Delete, Enter asks to confirm,
    // and "Cancel" keeps the book.
    key(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("book-actions-move"); }));
    ASSERT_TRUE(tabTo(QStringLiteral("book-actions-delete")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-action-cancel")) != nullptr; }));
    ASSERT_TRUE(tabTo(QStringLiteral("ui-dialog-action-cancel")));
    shoot(QStringLiteral("keyboard-focus-dialog-dark"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog")) == nullptr; }));
    EXPECT_NE(item(QStringLiteral("book-card-") + secondId), nullptr) << "the book is still there";

    // Enter opens the book; the page's Back button, reached with Tab,
    // returns with Enter.
    ASSERT_TRUE(waitUntil([&] { return isCard(focused()); })) << focusedName().toStdString();
    const QString openId = focused()->objectName().mid(10);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/book/") + openId; }))
        << location().toStdString();
    // The page's keys start on its first control, Back.
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("page-back"); })) << focusedName().toStdString();
    EXPECT_EQ(focusMarkFault(), "");
    shoot(QStringLiteral("keyboard-focus-back-dark"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); })) << location().toStdString();
}

// The desktop's accessibility bus sends "Press" through the accessible
// action interface; it must do what a click does.
TEST_F(KeyboardUi, AccessiblePressActsLikeAClick)
{
    QObject *model = shelf();
    ASSERT_NE(model, nullptr);

    // "Filter shelf" opens its dialog; "Cancel" closes it.
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("shelf-filter-button"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("filter-cancel")) != nullptr; }));
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("filter-cancel"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("filter-cancel")) == nullptr; }));

    // A status chip toggles.
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("shelf-status-2"))));
    ASSERT_TRUE(waitUntil([&] { return model->property("statuses").toList() == QVariantList{2}; }));
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("shelf-status-2"))));
    ASSERT_TRUE(waitUntil([&] { return model->property("statuses").toList().isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return cards().size() >= 6; }));

    // The text that says which copies the page shows reaches a screen
    // reader as it reads.
    QQuickItem *range = item(QStringLiteral("shelf-header"));
    ASSERT_NE(range, nullptr);
    EXPECT_TRUE(AccessibilityProbe::inTree(range));
    EXPECT_EQ(AccessibilityProbe::role(range), int(QAccessible::StaticText));
    EXPECT_EQ(AccessibilityProbe::name(range).toStdString(), range->property("text").toString().toStdString());
    EXPECT_FALSE(AccessibilityProbe::name(range).isEmpty());

    // A card opens its book, named by its title and authors.
    QQuickItem *card = cards().first();
    EXPECT_TRUE(AccessibilityProbe::inTree(card));
    EXPECT_FALSE(AccessibilityProbe::name(card).isEmpty());
    const QString id = card->objectName().mid(10);
    ASSERT_TRUE(AccessibilityProbe::press(card));
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/book/") + id; })) << location().toStdString();

    // The page header's Back returns.
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("page-back"))));
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); })) << location().toStdString();

    // A sidebar destination switches the page.
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("mac-destination-wishlist"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("shelf-page-wishlist")) != nullptr; }));
}

// Pictures of the focus marks on the shelf in both themes: a sidebar item,
// the app bar's tool buttons, the search field, a chip, the filter button
// and a card. Each mark is also checked in the picture on the way.
TEST_F(KeyboardUi, FocusMarksInBothThemes)
{
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        registry->facet<ThemeFacet>().setThemeMode(mode);
        // The cross-fade lasts 200 ms.
        QTest::qWait(700);
        ASSERT_TRUE(waitUntil([&] { return cards().size() >= 6; }));
        window->contentItem()->forceActiveFocus();

        const std::pair<const char *, const char *> stops[] = {
            {"mac-destination-library", "sidebar"},
            {"shelf-find", "find"},
            {"shelf-more", "more"},
            {"shelf-search", "search"},
            {"shelf-filter-button", "filter-button"},
            {"shelf-status-0", "chip"},
        };
        for (const auto &[name, shot] : stops) {
            ASSERT_TRUE(tabTo(QString::fromLatin1(name))) << theme.toStdString();
            shoot(QStringLiteral("keyboard-focus-%1-%2").arg(QString::fromLatin1(shot), theme));
        }
        ASSERT_TRUE(tabUntil(isCard, "a card")) << theme.toStdString();
        shoot(QStringLiteral("keyboard-focus-card-%1").arg(theme));
    }
}

// The book page's icon buttons answer the accessible press as a click does
// (the stars, organize, edit and remove), the organization editor is named
// and Tab leaves its tags, and Escape closes a dialog before it goes back
// from a page.
TEST_F(KeyboardUi, BookPageIconButtonsDialogsAndEscape)
{
    QQuickItem *card = cards().first();
    const QString id = card->objectName().mid(10);
    ASSERT_TRUE(AccessibilityProbe::press(card));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-star-4")) != nullptr; }));
    settle();

    // A star: the rating it stands for.
    QQuickItem *fourth = item(QStringLiteral("book-star-4"));
    EXPECT_EQ(AccessibilityProbe::name(fourth).toStdString(), "4 of 5 stars");
    ASSERT_TRUE(AccessibilityProbe::press(fourth));
    ASSERT_TRUE(waitUntil([&] { return AccessibilityProbe::checked(item(QStringLiteral("book-star-4"))); }))
        << "the press action rated nothing";
    EXPECT_FALSE(AccessibilityProbe::checked(item(QStringLiteral("book-star-5"))));

    // Organize: the editor opens with its title as its name; Tab leaves the
    // tags without typing a tab; Escape closes it and the page stays.
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("book-organize"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-tags")) != nullptr; }));
    QQuickItem *tags = item(QStringLiteral("organization-tags"));
    EXPECT_FALSE(AccessibilityProbe::name(AccessibilityProbe::popupOf(tags)).isEmpty());
    tags->forceActiveFocus(Qt::TabFocusReason);
    const QString before = tags->property("text").toString();
    key(Qt::Key_Tab);
    EXPECT_FALSE(tags->hasActiveFocus()) << "Tab stayed in the tags";
    EXPECT_EQ(tags->property("text").toString().toStdString(), before.toStdString());
    EXPECT_EQ(focusMarkFault(), "");
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-tags")) == nullptr; }));
    EXPECT_EQ(location().toStdString(), ("/book/" + id).toStdString());

    // Remove asks first; Escape keeps the book and the page.
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("book-remove"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-message")) != nullptr; }));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-message")) == nullptr; }));
    settle();
    EXPECT_EQ(location().toStdString(), ("/book/" + id).toStdString());

    // Edit opens the form; Escape leaves it unchanged, then the book page.
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("book-edit"))));
    ASSERT_TRUE(waitUntil([&] { return location().startsWith(QStringLiteral("/add")); })) << location().toStdString();
    settle();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/book/") + id; })) << location().toStdString();
    settle();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); })) << location().toStdString();
}

// At 1280x800, Tab goes round every scrolling page: each stop is a control
// and lies in view, since the page follows the focus. On the add form,
// "Publication details" is one of the stops and opens with Space; its
// fields are stops then.
TEST_F(KeyboardUi, EveryTabStopOfEveryScrollingPageIsInView)
{
    window->resize(1280, 800);
    settle();
    ScreenContext *ctx = context();
    ASSERT_NE(ctx, nullptr);
    const QString bookId = cards().first()->objectName().mid(10);
    struct ScrollingPage {
        QString location;
        QString ready;
        QString scroller;
        // Taller than the window with this fixture: Tab must scroll it.
        bool mustScroll;
    };
    const ScrollingPage pages[] = {
        {QStringLiteral("/add"), QStringLiteral("add-form"), QStringLiteral("add-form"), true},
        {QStringLiteral("/book/") + bookId, QStringLiteral("book-detail-scroll"), QStringLiteral("book-detail-scroll"),
         true},
        {QStringLiteral("/settings"), QStringLiteral("settings-list"), QStringLiteral("settings-list"), true},
        {QStringLiteral("/series"), QStringLiteral("series-screen"), QStringLiteral("series-list"), false},
        {QStringLiteral("/account"), QStringLiteral("account-list"), QStringLiteral("account-list"), false},
        {QStringLiteral("/stats"), QStringLiteral("insights-scroll"), QStringLiteral("insights-scroll"), true},
        {QStringLiteral("/tools"), QStringLiteral("collection-tools-list"), QStringLiteral("collection-tools-list"),
         false},
        {QStringLiteral("/backup"), QStringLiteral("backup-list"), QStringLiteral("backup-list"), false},
    };
    for (const ScrollingPage &page : pages) {
        SCOPED_TRACE(page.location.toStdString());
        ctx->push(page.location);
        ASSERT_TRUE(waitUntil([&] { return location() == page.location && item(page.ready) != nullptr; }));
        settle(500);
        // The page's keys start on one of its controls.
        EXPECT_EQ(focusLanded(), "");
        QQuickItem *scroller = item(page.scroller);
        qreal furthest = 0;
        QStringList actionRows;
        for (const QString &row : {QStringLiteral("action-0"), QStringLiteral("next-read")})
            if (item(row))
                actionRows << row;
        const QStringList stops = walkRound([&](QQuickItem *stop) {
            if (scroller)
                furthest = qMax(furthest, scroller->property("contentY").toReal());
            if (stop->objectName() == QStringLiteral("add-publication-details") &&
                !stop->property("expanded").toBool()) {
                key(Qt::Key_Space);
                EXPECT_TRUE(waitUntil([&] { return item(QStringLiteral("add-publisher")) != nullptr; }));
            }
        });
        EXPECT_GE(stops.size(), 2) << stops.join(QStringLiteral(", ")).toStdString();
        if (page.mustScroll) {
            EXPECT_GT(furthest, 1) << "Tab never scrolled the page: " << stops.join(QStringLiteral(", ")).toStdString();
        }
        if (page.location == QStringLiteral("/add")) {
            for (const char *name : {"add-publication-details", "add-publisher", "add-published-date", "add-pages",
                                     "add-genres", "add-list-wishlist"})
                EXPECT_TRUE(stops.contains(QString::fromLatin1(name)))
                    << name << " is no stop: " << stops.join(QStringLiteral(", ")).toStdString();
        }
        // Insights' rows that a press opens are stops too.
        for (const QString &row : actionRows)
            EXPECT_TRUE(stops.contains(row)) << row.toStdString() << " is no stop: "
                                             << stops.join(QStringLiteral(", ")).toStdString();
        ctx->pop();
        ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); })) << location().toStdString();
        settle();
    }
}

// The expanders open from the keyboard and by the accessible press, each
// with its focus mark; Insights' rows open what they offer with Enter.
TEST_F(KeyboardUi, ExpandersAndInsightRowsTakeTheKeys)
{
    ScreenContext *ctx = context();
    ASSERT_NE(ctx, nullptr);

    // "Publication details" on the add form.
    ctx->push(QStringLiteral("/add"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("add-form")) != nullptr; }));
    settle();
    ASSERT_TRUE(tabToInView(QStringLiteral("add-publication-details")));
    EXPECT_EQ(focusMarkFault(), "");
    shoot(QStringLiteral("keyboard-focus-publication-details-dark"));
    EXPECT_EQ(item(QStringLiteral("add-publisher")), nullptr);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("add-publisher")) != nullptr; }));
    ASSERT_TRUE(tabToInView(QStringLiteral("add-publisher")));
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("add-publication-details"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("add-publisher")) == nullptr; }))
        << "the accessible press did not fold the details";
    ctx->pop();
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); }));

    // "Organization help" in a book's organization editor.
    const QString id = cards().first()->objectName().mid(10);
    ctx->push(QStringLiteral("/book/") + id);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-organize")) != nullptr; }));
    settle();
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("book-organize"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-tags")) != nullptr; }));
    settle();
    ASSERT_TRUE(tabToInView(QStringLiteral("organization-help")));
    EXPECT_EQ(focusMarkFault(), "");
    shoot(QStringLiteral("keyboard-focus-organization-help-dark"));
    EXPECT_EQ(item(QStringLiteral("organization-help-text")), nullptr);
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-help-text")) != nullptr; }));
    ASSERT_TRUE(AccessibilityProbe::press(item(QStringLiteral("organization-help"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-help-text")) == nullptr; }));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-tags")) == nullptr; }));
    ctx->pop();
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); }));

    // Insights: a row of the next best actions, reached with Tab, opens
    // its page with Enter.
    ctx->push(QStringLiteral("/stats"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("insights-scroll")) != nullptr; }));
    settle(500);
    const QString row = item(QStringLiteral("action-0")) ? QStringLiteral("action-0") : QStringLiteral("next-read");
    ASSERT_NE(item(row), nullptr) << "the fixture's insights offer no row to press";
    ASSERT_TRUE(tabToInView(row));
    EXPECT_EQ(focusMarkFault(), "");
    shoot(QStringLiteral("keyboard-focus-insights-row-dark"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return location() != QStringLiteral("/stats"); })) << location().toStdString();
}

// After each action the focus is on a control where the next key press
// makes sense: the page's first field, the control that opened a dialog,
// or the first action of a question; never on nothing.
TEST_F(KeyboardUi, NoActionLeavesTheFocusOnNothing)
{
    window->resize(1280, 800);
    ScreenContext *ctx = context();
    ASSERT_NE(ctx, nullptr);
    const QList<Book> held = test::runTask(registry->facet<BooksFacet>().bookRepository()->getAll());
    ASSERT_FALSE(held.isEmpty());
    QString heldIsbn;
    for (const Book &book : held)
        if (book.isbn && !book.isbn->isEmpty())
            heldIsbn = *book.isbn;
    ASSERT_FALSE(heldIsbn.isEmpty());

    // Closing the welcome guide: the shelf's search field.
    ctx->push(QStringLiteral("/welcome"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("welcome-screen")) != nullptr; }));
    settle();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/") && cards().size() >= 6; }));
    EXPECT_EQ(focusLanded(), "");
    EXPECT_EQ(focusedName().toStdString(), "shelf-search");

    // Opening the add form: its first field.
    ctx->push(QStringLiteral("/add"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("add-form")) != nullptr; }));
    EXPECT_EQ(focusLanded(), "");
    EXPECT_EQ(focusedName().toStdString(), "add-isbn");

    // Picking a cover: back on the button that picked it.
    const QString picture = pictures.file(QStringLiteral("cover.png"));
    {
        QFile file(picture);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::coverPicture(QSize(96, 144), QColor(0x2d, 0x4a, 0x80), QColor(0xf3, 0xe9, 0xd2),
                                      {QRect(8, 24, 80, 14)}));
    }
    picker->answers.enqueue(picture);
    ASSERT_TRUE(tabToInView(QStringLiteral("add-gallery")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("add-cover-image")) != nullptr; }));
    settle();
    EXPECT_EQ(focusLanded(), "");
    EXPECT_EQ(focusedName().toStdString(), "add-gallery");

    // The duplicate question: its first action, "Keep editing", has the
    // focus, not the dialog. Ctrl+S saves the form.
    ASSERT_TRUE(tabToInView(QStringLiteral("add-isbn")));
    type(heldIsbn.toLatin1().constData());
    ASSERT_TRUE(tabToInView(QStringLiteral("add-title")));
    type("Focus kept");
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-action-keep-editing")) != nullptr; }));
    EXPECT_EQ(focusLanded(), "");
    EXPECT_EQ(focusedName().toStdString(), "ui-dialog-action-keep-editing");
    ASSERT_TRUE(tabTo(QStringLiteral("ui-dialog-action-save-separate-copy")));
    key(Qt::Key_Return);

    // Saving the form: back on the shelf, where the focus was before.
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); }))
        << location().toStdString();
    EXPECT_EQ(focusLanded(), "");
    EXPECT_EQ(focusedName().toStdString(), "shelf-search");

    // Closing the Track dialog, and saving a loan in it: back on "Track".
    ctx->push(QStringLiteral("/book/") + cards().first()->objectName().mid(10));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-ownership-action")) != nullptr; }));
    settle();
    EXPECT_EQ(focusLanded(), "");
    ASSERT_TRUE(tabToInView(QStringLiteral("book-ownership-action")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("movement-person"); }))
        << focusedName().toStdString();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-person")) == nullptr; }));
    EXPECT_EQ(focusLanded(), "");
    EXPECT_EQ(focusedName().toStdString(), "book-ownership-action");
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("movement-person"); }))
        << focusedName().toStdString();
    type("Ana Lima");
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-person")) == nullptr; }));
    EXPECT_EQ(focusLanded(), "");
    EXPECT_EQ(focusedName().toStdString(), "book-ownership-action");
    ctx->pop();
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); }));

    // Closing the backup's share sheet (with Ctrl+W): back on "Create backup".
    ctx->push(QStringLiteral("/backup"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("backup-create")) != nullptr; }));
    settle();
    ASSERT_TRUE(tabToInView(QStringLiteral("backup-create")));
    key(Qt::Key_Return);
    // The save it offers first, declined with Escape; then the share sheet.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("file-chooser-list")) != nullptr; }, std::chrono::seconds(90)));
    settle();
    EXPECT_EQ(focusLanded(), "");
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("share-sheet-file")) != nullptr; }, std::chrono::seconds(90)));
    settle();
    EXPECT_EQ(focusLanded(), "");
    key(Qt::Key_W, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("share-sheet-file")) == nullptr; }));
    EXPECT_EQ(focusLanded(), "");
    // The button is disabled until the backup's work ends; then it has the
    // focus again.
    EXPECT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("backup-create"); }, std::chrono::seconds(30)))
        << focusedName().toStdString();
}

// The desktop's keys: Ctrl+F finds the page's search, Escape empties a
// search first, Ctrl+N opens "Scan or add books", Ctrl+W closes a sheet or
// dialog and Ctrl+Q the window.
TEST_F(KeyboardUi, DesktopShortcuts)
{
    QObject *model = shelf();
    ASSERT_NE(model, nullptr);

    // Ctrl+F from a card: the shelf's search.
    ASSERT_TRUE(tabUntil(isCard, "a card"));
    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shelf-search"); })) << focusedName().toStdString();

    // Escape empties the search and stays; an empty one is left to the page.
    type("zzqx");
    ASSERT_TRUE(waitUntil([&] { return model->property("searchText").toString() == QStringLiteral("zzqx"); }));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return model->property("searchText").toString().isEmpty(); }));
    EXPECT_EQ(itemText(item(QStringLiteral("shelf-search"))).toStdString(), "");
    EXPECT_EQ(focusedName().toStdString(), "shelf-search");
    EXPECT_EQ(location().toStdString(), "/");
    // Typed but not yet searched: emptied too.
    type("ab");
    key(Qt::Key_Escape);
    EXPECT_EQ(itemText(item(QStringLiteral("shelf-search"))).toStdString(), "");
    settle(600);
    EXPECT_TRUE(model->property("searchText").toString().isEmpty());

    // Ctrl+W closes a card's actions sheet and a dialog; the focus is back
    // where it was.
    ASSERT_TRUE(tabUntil(isCard, "a card"));
    QQuickItem *card = focused();
    key(Qt::Key_Menu);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("book-actions-move"); }));
    key(Qt::Key_W, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-actions-move")) == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return focused() == card; })) << focusedName().toStdString();
    ASSERT_TRUE(tabTo(QStringLiteral("shelf-filter-button"), true));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("filter-author"); }));
    key(Qt::Key_W, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("filter-author")) == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shelf-filter-button"); }));
    // Without a dialog it closes nothing.
    key(Qt::Key_W, Qt::ControlModifier);
    settle();
    EXPECT_EQ(location().toStdString(), "/");
    EXPECT_TRUE(window->isVisible());

    // Ctrl+N: "Scan or add books".
    key(Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return location().startsWith(QStringLiteral("/scan")); })) << location().toStdString();
    EXPECT_EQ(focusLanded(), "");
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/"); }));

    // Ctrl+Q closes the window, which ends the application.
    key(Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }));
}

// "Review local books" from the keyboard alone: Tab reaches the rows
// (the local library's own copies here), the arrows move between them,
// Space ticks one, the import button follows and imports.
TEST_F(KeyboardUi, ReviewLocalBooksWithTheKeyboardAlone)
{
    ScreenContext *ctx = context();
    ASSERT_NE(ctx, nullptr);
    ctx->pushScreen(QStringLiteral("LibraryRecoveryScreen"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("recovery-row-1")) != nullptr; }, std::chrono::seconds(30)));
    settle(500);
    QObject *model = item(QStringLiteral("library-recovery-screen"))->property("screen").value<QObject *>();
    ASSERT_NE(model, nullptr);
    const QList<Book> held = test::runTask(registry->facet<BooksFacet>().bookRepository()->getAll());
    auto rowOf = [&](QQuickItem *focus) -> int {
        for (QQuickItem *i = focus; i; i = i->parentItem())
            if (i->objectName().startsWith(QStringLiteral("recovery-row-")) && i->objectName() != QStringLiteral("recovery-row-button"))
                return i->objectName().mid(13).toInt();
        return -1;
    };

    // Nothing ticked, the import button is no stop yet: Back and the rows.
    EXPECT_FALSE(item(QStringLiteral("recovery-import"))->isEnabled());
    const QStringList walk = walkTo(QStringLiteral("recovery-import"), "review-walk");
    ASSERT_EQ(walk.size(), 2) << walk.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(walk.first().startsWith(QStringLiteral("recovery-row-button"))) << walk.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(walk.last().startsWith(QStringLiteral("page-back"))) << walk.join(QStringLiteral(" | ")).toStdString();

    // On the rows: the first is read as a check box with its title and
    // authors, not ticked.
    ASSERT_EQ(rowOf(focused()), 0) << focusedName().toStdString();
    EXPECT_EQ(focusMarkFault(), "");
    QQuickItem *first = focused();
    EXPECT_EQ(AccessibilityProbe::role(first), int(QAccessible::CheckBox));
    const QString name = AccessibilityProbe::name(first);
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const Book &b) {
        return name == (b.authors.isEmpty() ? b.title : b.title + QStringLiteral(", ") + b.authors);
    })) << name.toStdString();
    EXPECT_FALSE(AccessibilityProbe::checked(first));
    EXPECT_FALSE(AccessibilityProbe::description(first).isEmpty());

    // Space ticks it; Down moves to the next row, Space ticks that too.
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return AccessibilityProbe::checked(first); }));
    key(Qt::Key_Down);
    ASSERT_EQ(rowOf(focused()), 1) << focusedName().toStdString();
    EXPECT_EQ(focusMarkFault(), "") << "the arrow took the ring away";
    QQuickItem *second = focused();
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return AccessibilityProbe::checked(second); }));
    key(Qt::Key_Up);
    EXPECT_EQ(rowOf(focused()), 0);
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !AccessibilityProbe::checked(first); }));
    shoot(QStringLiteral("keyboard-focus-review-row-dark"));

    // Tab: the import button, for the one copy ticked; Enter imports it.
    const QStringList ticked = walkTo(QStringLiteral("recovery-import"), "review-walk-ticked");
    ASSERT_EQ(focusedName().toStdString(), "recovery-import") << ticked.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(ticked.size(), 1) << ticked.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(AccessibilityProbe::name(focused()).toStdString(), "Import 1 selected copy");
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return model->property("message").toString().startsWith(QStringLiteral("Imported 1 copy.")); },
                          std::chrono::seconds(30)))
        << model->property("message").toString().toStdString();
}

// The CSV import's mapping of a 24-column file from the keyboard: Tab
// visits every column's control in column order, each in view, then the
// import button.
TEST_F(KeyboardUi, EveryColumnOfAWideCsvIsReachedInOrder)
{
    window->resize(1280, 800);
    ScreenContext *ctx = context();
    ASSERT_NE(ctx, nullptr);
    const QByteArray header =
        "Book Id,Title,Author,Author l-f,Additional Authors,ISBN,ISBN13,My Rating,Average Rating,Publisher,Binding,"
        "Number of Pages,Year Published,Original Publication Year,Date Read,Date Added,Bookshelves,"
        "Bookshelves with positions,Exclusive Shelf,My Review,Spoiler,Private Notes,Read Count,Owned Copies\n";
    ASSERT_EQ(header.count(',') + 1, 24);
    files->answers.enqueue(test::writeFile(pictures.file(QStringLiteral("goodreads_library_export.csv")),
                                           header + "1,Dune,Frank Herbert,\"Herbert, Frank\",,,,5,4.3,Ace,Paperback,604,"
                                                    "2005,1965,,2020/01/01,,,read,,,,1,0\n"));
    ctx->push(QStringLiteral("/import"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("import-choose")) != nullptr; }));
    settle();
    ASSERT_TRUE(tabToInView(QStringLiteral("import-choose")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("csv-column-choice-23")) != nullptr; }, std::chrono::seconds(30)));
    settle(500);
    item(QStringLiteral("import-choose"))->forceActiveFocus(Qt::TabFocusReason);

    const QStringList walk = walkTo(QStringLiteral("import-start"), "import-walk");
    QStringList columns;
    for (const QString &stop : walk)
        if (stop.startsWith(QStringLiteral("csv-column-choice-")))
            columns << stop.section(QLatin1Char(':'), 0, 0);
    QStringList wanted;
    for (int i = 0; i < 24; ++i)
        wanted << QStringLiteral("csv-column-choice-%1").arg(i);
    EXPECT_EQ(columns, wanted) << walk.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(focusedName().toStdString(), "import-start");
    // Each control is named by its column.
    EXPECT_EQ(AccessibilityProbe::name(item(QStringLiteral("csv-column-choice-23"))).toStdString(), "24. Owned Copies");
}

// Shelf tracking from the keyboard: each row is a stop read with its
// title and state, its details ("Overdue") as the description; its button
// says which copy it brings back; Enter on a row opens the copy's page.
TEST_F(KeyboardUi, ShelfTrackingRowsAreStops)
{
    ScreenContext *ctx = context();
    ASSERT_NE(ctx, nullptr);
    const QList<Book> held = test::runTask(registry->facet<BooksFacet>().bookRepository()->getAll());
    ASSERT_GE(held.size(), 2);
    MovementDetails loan;
    loan.eventAt = QDateTime::currentDateTime().addDays(-14);
    loan.destination = QStringLiteral("Ana Lima");
    loan.dueAt = QDateTime::currentDateTime().addDays(-7);
    test::runTask(registry->facet<BooksFacet>().movementService()->recordMovement(held[0].uuid, OwnershipState::loaned, loan));
    MovementDetails sale;
    sale.eventAt = QDateTime::currentDateTime().addDays(-3);
    test::runTask(registry->facet<BooksFacet>().movementService()->recordMovement(held[1].uuid, OwnershipState::sold, sale));

    ctx->push(QStringLiteral("/tracking"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("tracking-row-1")) != nullptr; }, std::chrono::seconds(30)));
    settle(500);
    item(QStringLiteral("tracking-chip-history"))->forceActiveFocus(Qt::TabFocusReason);
    const QStringList walk = walkTo(QStringLiteral("tracking-pager"), "tracking-walk");
    auto stopsOf = [&](const QString &name) {
        return std::count_if(walk.begin(), walk.end(), [&](const QString &s) { return s.startsWith(name + QLatin1Char(':')); });
    };
    EXPECT_EQ(stopsOf(QStringLiteral("tracking-row-open")), 2) << walk.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(stopsOf(QStringLiteral("tracking-row-restore")), 2) << walk.join(QStringLiteral(" | ")).toStdString();

    // The lent copy's row and its button, in that order.
    item(QStringLiteral("tracking-chip-history"))->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tabTo(QStringLiteral("tracking-row-open")));
    QQuickItem *row = focused();
    const QString title = AccessibilityProbe::name(row);
    const bool lentFirst = title.startsWith(held[0].title);
    const Book &shown = lentFirst ? held[0] : held[1];
    EXPECT_EQ(title.toStdString(), (shown.title + (lentFirst ? QStringLiteral(", On loan") : QStringLiteral(", Sold"))).toStdString());
    EXPECT_EQ(AccessibilityProbe::role(row), int(QAccessible::Button));
    if (lentFirst) {
        EXPECT_TRUE(AccessibilityProbe::description(row).contains(QStringLiteral("Overdue")))
            << AccessibilityProbe::description(row).toStdString();
    }
    shoot(QStringLiteral("keyboard-focus-tracking-row-dark"));
    key(Qt::Key_Tab);
    ASSERT_EQ(focusedName().toStdString(), "tracking-row-restore");
    EXPECT_EQ(AccessibilityProbe::description(focused()).toStdString(), shown.title.toStdString());

    // Enter on the row opens the copy's page.
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focused(), row);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/book/%1").arg(shown.id); })) << location().toStdString();
}

// Down in the shelf's search goes on to the results: the first card.
TEST_F(KeyboardUi, DownFromTheSearchReachesTheFirstCard)
{
    ASSERT_TRUE(tabTo(QStringLiteral("shelf-search")));
    // Away from the first card first, so that Down has to bring it back.
    ASSERT_TRUE(tabUntil(isCard, "a card"));
    key(Qt::Key_Right);
    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(focusedName().toStdString(), "shelf-search");
    key(Qt::Key_Down);
    ASSERT_TRUE(isCard(focused())) << focusedName().toStdString();
    EXPECT_EQ(focused()->property("index").toInt(), 0);
    EXPECT_EQ(focusMarkFault(), "");
}

// "Create report" in the inventory report's options: once the report is
// handed on (its save offer declined, its share sheet closed), the keys are
// back on the control that opened the dialog.
TEST_F(KeyboardUi, TheReportDialogGivesTheFocusBack)
{
    ScreenContext *ctx = context();
    ASSERT_NE(ctx, nullptr);
    ctx->push(QStringLiteral("/tools"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("collection-tool-report")) != nullptr; }));
    settle();
    ASSERT_TRUE(tabToInView(QStringLiteral("collection-tool-report")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("report-create")) != nullptr; }));
    settle();
    EXPECT_EQ(focusLanded(), "");
    ASSERT_TRUE(tabToInView(QStringLiteral("report-create")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("file-chooser-list")) != nullptr; }, std::chrono::seconds(60)));
    settle();
    EXPECT_EQ(focusLanded(), "");
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("share-sheet-file")) != nullptr; }, std::chrono::seconds(60)));
    settle();
    key(Qt::Key_W, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("share-sheet-file")) == nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("collection-tool-report"); }, std::chrono::seconds(30)))
        << focusedName().toStdString();
    EXPECT_EQ(focusLanded(), "");
}
