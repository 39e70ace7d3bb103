// The movement editor in the real application under Xvfb: opened on a
// library copy with a recovery draft offered, the draft restored, the date
// picker driven by keys, the close confirmation, and a loan recorded end to
// end; pictures at three widths in both themes. The book page is not on
// main yet: the test opens the editor with the shelf page's own screen
// context, as the book page does.
#include "app/view_ui_host.h"
#include "data/books/book_repository.h"
#include "data/models/book_movement.h"
#include "data/models/library_scope.h"
#include "data/movements/movement_draft_store.h"
#include "data/movements/movement_service.h"
#include "features/movements/movement_editor.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "providers/theme_facet.h"
#include "support/async.h"

#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <QCoroTask>
#include <QQuickItem>
#include <QQuickWindow>
#include <QAccessible>
#include <QTest>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// A control that is not shown gives an empty text here, so a check on it fails with both texts
// printed instead of reading through a null pointer.
QString movementItemText(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

class MovementEditorUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    // The window counts as ready only once the shelf page is visible, since the screen context is
    // read from that page right after. A failed ASSERT here keeps the test body from running, so
    // the test may rely on context and copy.
    void SetUp() override
    {
        AppTheme::loadFonts();
        ASSERT_TRUE(openWindow({.ready = [this] { return shelfPage() != nullptr; }, .timeout = std::chrono::seconds(60)}));
        context = shelfPage()->property("context").value<ScreenContext *>();
        ASSERT_NE(context, nullptr);
        ManualBookEntry entry;
        entry.authors = QStringLiteral("A. Writer");
        copy = test::addBook(*registry, QStringLiteral("The Left Hand of Darkness"), BookList::library, entry);
    }

    void TearDown() override
    {
        // An ASSERT that fails midway leaves the test body with the editor or the picker still
        // open; Escape is sent to whatever popup remains before the fixture is taken down.
        if (window)
            QTest::keyClick(window, Qt::Key_Escape);
        settleWindow(window, std::chrono::milliseconds(300));
    }

    QQuickItem *shelfPage() const { return visibleItem(window, QStringLiteral("shelf-page-library")); }
    QQuickItem *item(const QString &name) const { return visibleItem(window, name); }

    // Six pictures per call, two themes by three widths, named like
    // "movement-editor-error-420-light". The popup under test must stay open throughout, because
    // the test goes on using it afterwards.
    void shootAll(const QString &name)
    {
        for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
            registry->facet<ThemeFacet>().setThemeMode(mode);
            // The condition is never true, so this is a plain pause of half a second after the
            // theme change, and its result is ignored on purpose.
            waitUntil([] { return false; }, std::chrono::milliseconds(500));
            for (int width : {1280, 700, 420}) {
                window->resize(width, 800);
                settleWindow(window, std::chrono::milliseconds(500));
                saveScreenshot(window, QStringLiteral("%1-%2-%3")
                                           .arg(name, QString::number(width),
                                                mode == ThemeMode::dark ? QStringLiteral("dark")
                                                                        : QStringLiteral("light")));
            }
        }
        // Back to the wide dark window: the steps after a call click and read in that state, and
        // one later picture carries "1280-dark" in its name without setting either.
        window->resize(1280, 800);
        registry->facet<ThemeFacet>().setThemeMode(ThemeMode::dark);
        settleWindow(window, std::chrono::milliseconds(500));
    }

    // Reaches the model behind the open dialog through the host's "model" entry. Null when the
    // host is of another type or the dialog it hosts belongs to something else, so call it only
    // while the movement editor is open.
    MovementEditor *editor() const
    {
        auto *host = qobject_cast<ViewUiHost *>(context->uiHost());
        return host ? qobject_cast<MovementEditor *>(
                          host->hostedDialog().value(QStringLiteral("model")).value<QObject *>())
                    : nullptr;
    }

    ScreenContext *context = nullptr;
    // Its uuid keys both the draft and the movements, and its id reads the record back at the end.
    Book copy;
};

} // namespace

// One editor stays open through the whole test and each step builds on the last: the restored
// draft gives the person, notes and date, the picker adds the due date, and the save at the end
// must record all of it. Moving a step changes what the later ones find.
TEST_F(MovementEditorUi, ALoanRecordedFromARestoredDraftWithTheDatePicker)
{
    // Left behind by an earlier editor of this copy.
    MovementDraft earlier;
    earlier.revision = QStringLiteral("earlier-revision");
    earlier.state = OwnershipState::loaned;
    // The draft has no due date. The picker therefore starts from this day, and the expected due
    // date further down is counted from it.
    earlier.event = QDateTime(QDate(2026, 12, 10), QTime(0, 0));
    earlier.destination = QStringLiteral("Ana Lima");
    earlier.notes = QStringLiteral("Lent at the book club.");
    auto store = registry->facet<SettingsFacet>().movementDraftStoreProvider()->value();
    // Written before the editor opens, for the same scope and uuid the editor will look under; the
    // inner task opens the copy's draft store and the outer one waits for the write.
    ASSERT_TRUE(test::runTask(test::runTask(store->open(LibraryScope::local(), copy.uuid)).write(earlier)));

    bool closed = false;
    // Everything the coroutine needs comes in as a parameter. The lambda object is gone at the end
    // of this statement while the coroutine is still suspended in the dialog, so a capture would
    // dangle.
    auto run = [](ScreenContext *c, Book b, bool *done) -> QCoro::Task<> {
        co_await showMovementEditor(c, std::move(b));
        *done = true;
    }(context, copy, &closed);

    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-draft-offer")) != nullptr; }));
    EXPECT_NE(item(QStringLiteral("movement-person")), nullptr);
    // A screen reader names the dialog by its title.
    EXPECT_EQ(test::AccessibilityProbe::name(test::AccessibilityProbe::popupOf(item(QStringLiteral("movement-person"))))
                  .toStdString(),
              "Track this copy");
    EXPECT_EQ(movementItemText(item(QStringLiteral("movement-save"))), QStringLiteral("Save movement"));
    // The movement reads as the tracking screen names it, not as it is stored.
    EXPECT_EQ(item(QStringLiteral("movement-type"))->property("displayText").toString(), QStringLiteral("On loan"));
    shootAll(QStringLiteral("movement-editor-draft-offered"));

    // A tap outside leaves the dialog where it is.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(5, 5));
    // That nothing happens can only be checked after some time has passed; waiting for the offer
    // to be there would succeed at once, before a wrong close had its chance.
    settleWindow(window, std::chrono::milliseconds(300));
    ASSERT_NE(item(QStringLiteral("movement-draft-offer")), nullptr);

    press(QStringLiteral("movement-restore-draft"));
    // The offer going away marks the draft as applied, so the fields are read only after it.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-draft-offer")) == nullptr; }));
    EXPECT_EQ(movementItemText(item(QStringLiteral("movement-person"))), QStringLiteral("Ana Lima"));
    EXPECT_EQ(movementItemText(item(QStringLiteral("movement-notes"))), QStringLiteral("Lent at the book club."));
    EXPECT_EQ(movementItemText(item(QStringLiteral("movement-date"))), QStringLiteral("Date: Dec 10, 2026"));

    // The due date through the picker, by keys: a week and a day later.
    press(QStringLiteral("movement-due"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("date-picker-grid")) != nullptr; }));
    settleWindow(window, std::chrono::milliseconds(300));
    EXPECT_EQ(movementItemText(item(QStringLiteral("date-picker-month"))), QStringLiteral("December 2026"));
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Right);
    // From December 10, Down adds seven days and Right one more: 10 + 7 + 1 = 18.
    EXPECT_EQ(movementItemText(item(QStringLiteral("date-picker-selected"))),
              QStringLiteral("Friday, Dec 18, 2026"));
    // A screen reader follows the chosen day, named by its whole date.
    auto focusedAccessible = [&]() -> QString {
        // Accessibility is activated before the tree is asked. A missing root or focus gives an
        // empty name, which lets the wait below poll again instead of crashing.
        test::AccessibilityProbe::activate();
        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window);
        QAccessibleInterface *focus = root ? root->focusChild() : nullptr;
        return focus ? focus->text(QAccessible::Name) : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return focusedAccessible() == QStringLiteral("Friday, December 18, 2026"); }))
        << focusedAccessible().toStdString();
    EXPECT_EQ(test::AccessibilityProbe::role(window->activeFocusItem()), int(QAccessible::Cell));
    shootAll(QStringLiteral("movement-date-picker"));
    // Page Down and Page Up, then the two arrows, leave December and come back to it. The chosen
    // day must survive both trips, as Return later takes the 18th.
    QTest::keyClick(window, Qt::Key_PageDown);
    EXPECT_EQ(movementItemText(item(QStringLiteral("date-picker-month"))), QStringLiteral("January 2027"));
    QTest::keyClick(window, Qt::Key_PageUp);
    // Named for a screen reader, and its arrows answer the press action.
    QQuickItem *grid = item(QStringLiteral("date-picker-grid"));
    EXPECT_EQ(test::AccessibilityProbe::name(test::AccessibilityProbe::popupOf(grid)).toStdString(), "Select date");
    ASSERT_TRUE(test::AccessibilityProbe::press(item(QStringLiteral("date-picker-next"))));
    EXPECT_EQ(movementItemText(item(QStringLiteral("date-picker-month"))), QStringLiteral("January 2027"));
    ASSERT_TRUE(test::AccessibilityProbe::press(item(QStringLiteral("date-picker-previous"))));
    EXPECT_EQ(movementItemText(item(QStringLiteral("date-picker-month"))), QStringLiteral("December 2026"));
    // Return has to reach the grid, whatever control holds the focus after the arrows were
    // pressed.
    grid->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("date-picker-grid")) == nullptr; }));
    EXPECT_EQ(movementItemText(item(QStringLiteral("movement-due"))), QStringLiteral("Due: Dec 18, 2026"));
    EXPECT_NE(item(QStringLiteral("movement-clear-due")), nullptr);

    // Tab leaves the notes for the next control and types nothing.
    QQuickItem *notes = item(QStringLiteral("movement-notes"));
    notes->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_FALSE(notes->hasActiveFocus()) << "Tab stayed in the notes";
    EXPECT_EQ(movementItemText(notes), QStringLiteral("Lent at the book club."));
    // Qt reports Shift+Tab as the key Backtab with the Shift modifier, so both are sent.
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(notes->hasActiveFocus()) << "Shift+Tab did not come back to the notes";

    // Escape on unsaved input asks first; keeping on leaves everything.
    item(QStringLiteral("movement-notes"))->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-action-keep")) != nullptr; }));
    EXPECT_EQ(movementItemText(item(QStringLiteral("ui-dialog-message"))),
              QStringLiteral("These inputs have not been recorded. Discard removes this draft from this device."));
    settleWindow(window);
    saveScreenshot(window, QStringLiteral("movement-editor-close-confirmation-1280-dark"));
    press(QStringLiteral("ui-dialog-action-keep"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-action-keep")) == nullptr; }));
    ASSERT_NE(item(QStringLiteral("movement-person")), nullptr);

    // "x" is no amount, so the save is refused and the editor stays open. The single movement
    // counted at the end also shows that this attempt recorded nothing.
    type(QStringLiteral("movement-amount"), QStringLiteral("x"));
    press(QStringLiteral("movement-save"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-save-error")) != nullptr; }));
    EXPECT_EQ(movementItemText(item(QStringLiteral("movement-save-error"))),
              QStringLiteral("Enter a nonnegative amount with up to two decimals."));
    shootAll(QStringLiteral("movement-editor-error"));

    // The field and the model's amount are emptied separately, so that neither still holds the "x"
    // when the save is pressed again. An empty amount is accepted.
    QMetaObject::invokeMethod(item(QStringLiteral("movement-amount")), "clear");
    editor()->setAmount(QString());
    press(QStringLiteral("movement-save"));
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    // The coroutine's end and the disappearance of the dialog's items are two events, each waited
    // for on its own.
    EXPECT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-person")) == nullptr; }));

    const QList<BookMovement> movements = test::runTask(registry->facet<BooksFacet>().movementService()->forBook(copy.uuid));
    ASSERT_EQ(movements.size(), 1);
    // The stored name of the movement, where the editor displayed "On loan".
    EXPECT_EQ(movements[0].type(), QStringLiteral("loaned"));
    EXPECT_EQ(movements[0].destination(), QStringLiteral("Ana Lima"));
    EXPECT_EQ(movements[0].dueAt()->date(), QDate(2026, 12, 18));
    // Recording the loan also moves the copy itself to the loaned state, and the line after checks
    // that the draft is gone, so nothing is left to offer the next time.
    EXPECT_EQ(test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(copy.id))->ownershipState, OwnershipState::loaned);
    EXPECT_EQ(test::runTask(test::runTask(store->open(LibraryScope::local(), copy.uuid)).load()), std::nullopt);
}
