// Shelf tracking in the real application under Xvfb, as a new reader uses
// it: a copy lent from its book page with a due date already past, seen
// overdue here and marked returned; a sold copy put back on the shelf; the
// current-loans view and its chip; a library switch while a return saves.
// Pictures of the away list, the history and the empty states at three
// widths in both themes.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/models/library_scope.h"
#include "data/movements/movement_draft.h"
#include "data/movements/movement_draft_store.h"
#include "data/movements/movement_service.h"
#include "features/tracking/tracking_screen_model.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/ui/accessibility_audit.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <QCoroTask>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

using namespace veltrane;
using veltrane::test::itemText;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

// Rows are looked up by the title on show, since a row's index shifts when another leaves the
// list. The helpers poll or read the live window, so a test keeps no item pointer across a change
// of the list.
class TrackingScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        ASSERT_TRUE(openWindow());
        // Kept for the time when homeShell() gives null because a page covers the shell;
        // openTracking falls back on it.
        shell = homeShell();
    }
    void TearDown() override
    {
        // Released first, so a test that stops between holdDatabase() and its own release does not
        // close down with the database held. This also runs after tests that never took the hold,
        // or that let it go already.
        hold.release();
        closeOpenPopup();
    }

    TrackingScreenModel *tracking() const { return screenOf<TrackingScreenModel>(QStringLiteral("tracking-screen")); }
    // The route may carry a filter, as in "/tracking?filter=current-loans". The helper returns
    // void because the ASSERT macros return from the function they stand in.
    void openTracking(const QString &location = QStringLiteral("/tracking"))
    {
        // A page over the shell (the book page) hides it; its context still
        // takes the route.
        if (HomeShellModel *shown = homeShell())
            shell = shown;
        // With no shell on show and the remembered one destroyed there is nothing to push the
        // route on, and the test stops here instead of following a dead pointer.
        ASSERT_FALSE(shell.isNull());
        shell->context()->push(location);
        // "loaded" means that the reading is over, not that there are rows: an empty library
        // reaches it too. The null check comes first because the screen is absent until the route
        // opens.
        ASSERT_TRUE(waitUntil([&] { return tracking() && tracking()->body() == QStringLiteral("loaded"); }));
        settleWindow(window);
    }
    // The row showing `title`, or null.
    QQuickItem *rowOf(const QString &title) const
    {
        // Row names count up from 0 without gaps, so the first missing index ends the search. The
        // bound of 60 covers rows 0 to 59; a title further down would count as absent.
        for (int i = 0; i < 60; ++i) {
            QQuickItem *row = item(QStringLiteral("tracking-row-%1").arg(i));
            if (!row)
                break;
            if (itemText(visibleItem(row, QStringLiteral("tracking-row-title"))) == title)
                return row;
        }
        return nullptr;
    }
    QString rowText(const QString &title, const QString &name) const
    {
        QQuickItem *row = rowOf(title);
        // An absent row gives an empty string, so a wait on a row's text goes on polling and an
        // EXPECT fails without a crash.
        return row ? itemText(visibleItem(row, name)) : QString();
    }
    void pressInRow(const QString &title, const QString &name)
    {
        QQuickItem *row = rowOf(title);
        ASSERT_NE(row, nullptr) << title.toStdString();
        QQuickItem *target = visibleItem(row, name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        clickCentre(target);
    }
    void holdDatabase() { hold.hold(*registry->facet<LibraryFacet>().database()); }

    // A QPointer turns null when the shell is destroyed, which a plain pointer would not show.
    QPointer<HomeShellModel> shell;
    test::DatabaseHold hold;
};

TEST_F(TrackingScreenUi, ALoanOverdueAndReturnedAndASoldCopyBroughtBack)
{
    const Book lent = fixture.addBook(QStringLiteral("The Dispossessed"));
    const Book sold = fixture.addBook(QStringLiteral("Kindred"));
    // Read once, so that the loan and the sale are counted from the same day.
    const QDate today = QDate::currentDate();

    // Lent from the book page, a fortnight ago, due a week ago: the reader
    // picks up the editor's saved entry and chooses the due date.
    MovementDraft earlier;
    earlier.revision = QStringLiteral("earlier-revision");
    earlier.state = OwnershipState::loaned;
    earlier.event = QDateTime(today.addDays(-14), QTime(0, 0));
    earlier.destination = QStringLiteral("Ana Lima");
    auto store = registry->facet<SettingsFacet>().movementDraftStoreProvider()->value();
    // The inner task opens the draft kept for this library and this copy, the outer one writes it.
    // It must be stored before the book page opens the editor, which then offers to restore it.
    ASSERT_TRUE(test::runTask(test::runTask(store->open(LibraryScope::local(), lent.uuid)).write(earlier)));
    homeShell()->context()->push(QStringLiteral("/book/%1").arg(lent.id));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("book-ownership-action")) != nullptr; }));
    settleWindow(window);
    press(QStringLiteral("book-ownership-action"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-restore-draft")) != nullptr; }));
    press(QStringLiteral("movement-restore-draft"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-draft-offer")) == nullptr; }));
    press(QStringLiteral("movement-due"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("date-picker-grid")) != nullptr; }));
    settleWindow(window, std::chrono::milliseconds(300));
    // The grid needs the focus to receive the keys. Down moves one row, a week: from the loan day
    // 14 days back the choice lands 7 days back, which is already past and makes the loan overdue.
    item(QStringLiteral("date-picker-grid"))->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("date-picker-grid")) == nullptr; }));
    press(QStringLiteral("movement-save"));
    // The person field leaves with the editor, which is taken as the end of the save; only then is
    // the tracking page opened.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("movement-person")) == nullptr; }));

    MovementDetails sale;
    sale.eventAt = QDateTime(today.addDays(-3), QTime(12, 0));
    sale.amount = Money::parse(QStringLiteral("12.50"));
    // The sale skips the editor and goes straight to the service, as this test follows only the
    // loan through the book page.
    test::runTask(registry->facet<BooksFacet>().movementService()->recordMovement(sold.uuid, OwnershipState::sold, sale));

    openTracking();
    ASSERT_TRUE(waitUntil([&] { return rowOf(QStringLiteral("The Dispossessed")) != nullptr; }));
    QQuickItem *pill = visibleItem(rowOf(QStringLiteral("The Dispossessed")), QStringLiteral("tracking-row-pill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->property("label").toString(), QStringLiteral("On loan"));
    const QString details = rowText(QStringLiteral("The Dispossessed"), QStringLiteral("tracking-row-details"));
    // The match stops after "Overdue " because the text behind it depends on the day of the run.
    EXPECT_TRUE(details.contains(QStringLiteral("Ana Lima · Overdue "))) << details.toStdString();
    EXPECT_TRUE(itemText(item(QStringLiteral("loan-reminder-note"))).startsWith(QStringLiteral("Due dates remain visible")));
    EXPECT_EQ(item(QStringLiteral("loan-reminder-switch")), nullptr) << "no reminders are offered here";
    // A screen reader hears the overdue loan on its row, and every text.
    QQuickItem *open = visibleItem(rowOf(QStringLiteral("The Dispossessed")), QStringLiteral("tracking-row-open"));
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(test::AccessibilityProbe::description(open).contains(QStringLiteral("Overdue")))
        << test::AccessibilityProbe::description(open).toStdString();
    EXPECT_TRUE(test::noAccessibilityGaps(window));
    shootEveryLook(QStringLiteral("tracking-away"));

    pressInRow(QStringLiteral("The Dispossessed"), QStringLiteral("tracking-row-restore"));
    ASSERT_TRUE(waitUntil([&] { return rowOf(QStringLiteral("The Dispossessed")) == nullptr; }));
    // Read afresh from the repository: `lent` is a copy taken before the loan and would not show
    // the change.
    EXPECT_EQ(test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(lent.id))->ownershipState, OwnershipState::active);

    EXPECT_EQ(rowText(QStringLiteral("Kindred"), QStringLiteral("tracking-row-restore")), QStringLiteral("Back on my shelf"));
    pressInRow(QStringLiteral("Kindred"), QStringLiteral("tracking-row-restore"));
    // The loan's row has already gone, so the empty state appears once the sold copy's row leaves
    // as well.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("tracking-empty")) != nullptr; }));
    EXPECT_EQ(test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(sold.id))->ownershipState, OwnershipState::active);
    shootEveryLook(QStringLiteral("tracking-empty-away"));

    // The loan and its return are one event; the sale and the copy's
    // return to the shelf are two.
    clickCentre(item(QStringLiteral("tracking-chip-history")));
    ASSERT_TRUE(waitUntil([&] { return tracking()->history() && tracking()->rowCount() == 3; }));
    settleWindow(window);
    EXPECT_TRUE(test::noAccessibilityGaps(window));
    shootEveryLook(QStringLiteral("tracking-history"));
}

TEST_F(TrackingScreenUi, CurrentLoansUntilTheChipIsCleared)
{
    const Book lent = fixture.addBook(QStringLiteral("Parable of the Sower"));
    const Book lost = fixture.addBook(QStringLiteral("Lost one"));
    MovementDetails details;
    // Both copies get the same details, so the filter can tell them apart by state alone. No due
    // date is set: a loan counts as current without one.
    details.eventAt = QDateTime::currentDateTime().addDays(-1);
    test::runTask(registry->facet<BooksFacet>().movementService()->recordMovement(lent.uuid, OwnershipState::loaned, details));
    test::runTask(registry->facet<BooksFacet>().movementService()->recordMovement(lost.uuid, OwnershipState::lost, details));

    openTracking(QStringLiteral("/tracking?filter=current-loans"));
    EXPECT_NE(item(QStringLiteral("tracking-chip-current-loans")), nullptr);
    EXPECT_EQ(item(QStringLiteral("tracking-chip-history")), nullptr);
    EXPECT_NE(rowOf(QStringLiteral("Parable of the Sower")), nullptr);
    EXPECT_EQ(rowOf(QStringLiteral("Lost one")), nullptr);

    // The filter's own chip clears it. The lost copy then joins the list, and the history chip
    // takes the place of the filter's.
    clickCentre(item(QStringLiteral("tracking-chip-current-loans")));
    ASSERT_TRUE(waitUntil([&] { return rowOf(QStringLiteral("Lost one")) != nullptr; }));
    EXPECT_NE(item(QStringLiteral("tracking-chip-history")), nullptr);
    EXPECT_EQ(item(QStringLiteral("tracking-chip-current-loans")), nullptr);
}

TEST_F(TrackingScreenUi, ALibrarySwitchWhileAReturnSaves)
{
    const Book lent = fixture.addBook(QStringLiteral("Binti"));
    MovementDetails details;
    details.eventAt = QDateTime::currentDateTime().addDays(-1);
    test::runTask(registry->facet<BooksFacet>().movementService()->recordMovement(lent.uuid, OwnershipState::loaned, details));
    openTracking();
    // The list has to be read before the database is held, or the row to press would not be there.
    ASSERT_NE(rowOf(QStringLiteral("Binti")), nullptr);

    holdDatabase();
    pressInRow(QStringLiteral("Binti"), QStringLiteral("tracking-row-restore"));
    // The label shows that the return has begun and is waiting on the held database. Without this
    // wait the switch could come before the save, and the test would miss the overlap.
    ASSERT_TRUE(waitUntil([&] {
        return rowText(QStringLiteral("Binti"), QStringLiteral("tracking-row-restore")) == QStringLiteral("Saving…");
    }));
    registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    // Let go only after the other library is open, so the return ends when its own library is no
    // longer on show.
    hold.release();
    ASSERT_TRUE(waitUntil([&] { return libraryShown() == QStringLiteral("recovered-v1") && homeShell(); }));

    // The switch brought a new shell, which openTracking takes in place of the remembered one.
    openTracking();
    EXPECT_EQ(rowOf(QStringLiteral("Binti")), nullptr);
    // The late end of the return must leave neither its row nor an error on the new library's
    // page.
    EXPECT_EQ(itemText(item(QStringLiteral("tracking-error"))), QString());
    shootEveryLook(QStringLiteral("tracking-empty-library"));
    clickCentre(item(QStringLiteral("tracking-chip-history")));
    // This history has no entries, so the wait is for the loaded state and not for a number of
    // rows.
    ASSERT_TRUE(waitUntil([&] { return tracking()->history() && tracking()->body() == QStringLiteral("loaded"); }));
    settleWindow(window);
    shootEveryLook(QStringLiteral("tracking-empty-history"));
}

} // namespace
