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
#include "data/db/connection.h"
#include "providers/provider_registry.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "support/ui/screenshot_dir.h"
#include "theme/app_theme.h"

#include <QAccessible>
#include <QCoroFuture>
#include <QDir>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::AccessibilityProbe;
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
        ASSERT_NE(openAppWindow(), nullptr);
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(waitUntil([&] { return cards().size() >= 6; }, std::chrono::seconds(60)))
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
        for (const char *material : {"ToolButton", "Switch", "ItemDelegate", "MenuItem", "CheckBox"})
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
    ASSERT_TRUE(tabTo(QStringLiteral("page-back")));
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
        registry->setThemeMode(mode);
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
