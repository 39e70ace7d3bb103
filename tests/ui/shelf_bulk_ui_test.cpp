// The shelf's selection mode in the real application over a generated
// library of 250 copies, under Xvfb: copies picked on two pages, every bulk
// action run from the "Actions" menu, the organize result's Undo, the
// review of the selection, and pictures of the selection bar, a run in
// progress and a result at three widths in both themes.
#include "app/view_ui_host.h"
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/outbox/book_sync_store.h"
#include "features/organization/organization_editor_model.h"
#include "features/organization/selected_copies_review_model.h"
#include "features/shelf/shelf_bulk_run.h"
#include "features/shelf/shelf_screen_model.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/theme_facet.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/shelf_window.h"
#include "support/ui/quick_items.h"
#include "theme/app_theme.h"
#include "util/async.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include <sqlite3.h>

using namespace veltrane;
using veltrane::test::saveScreenshot;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

class ShelfBulkUi : public test::ShelfWindowTest {
protected:
    QString text(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    void click(const QString &name)
    {
        QQuickItem *button = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (button = item(name)) != nullptr; })) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        ASSERT_TRUE(test::AccessibilityProbe::press(button)) << name.toStdString();
    }

    // The user's way in: "More", then its first entry.
    void enterSelectionMode()
    {
        click(QStringLiteral("shelf-more"));
        ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("shelf-select-mode")) != nullptr; }));
        EXPECT_EQ(text(QStringLiteral("shelf-select-mode")), QStringLiteral("Select books"));
        click(QStringLiteral("shelf-select-mode"));
        ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("shelf-selection-bar")) != nullptr; }));
    }

    // A click on the card, as the mouse gives it.
    void clickCard(qint64 id)
    {
        QQuickItem *card = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (card = item(QStringLiteral("book-card-%1").arg(id))) != nullptr; }));
        const QPointF centre = card->mapToScene(QPointF(card->width() / 2, card->height() / 3));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }

    QList<qint64> pageIds() const
    {
        QList<qint64> ids;
        for (const Book &book : shelf()->shownPage()->books())
            ids << book.id;
        return ids;
    }

    // Two copies of this page and `onSecond` of the next, then back.
    QList<qint64> selectAcrossPages(int offset, int onSecond)
    {
        QList<qint64> chosen;
        const QList<qint64> first = pageIds();
        for (int i = 0; i < 2; ++i) {
            clickCard(first[offset + i]);
            chosen << first[offset + i];
        }
        click(QStringLiteral("shelf-next"));
        waitUntil([&] { return shelf()->shownPage() && shelf()->shownPage()->offset() == 100; });
        settleWindow(window);
        const QList<qint64> second = pageIds();
        for (int i = 0; i < onSecond; ++i) {
            clickCard(second[offset + i]);
            chosen << second[offset + i];
        }
        return chosen;
    }

    void chooseAction(const QString &action)
    {
        click(QStringLiteral("shelf-bulk-actions"));
        click(QStringLiteral("shelf-bulk-") + action);
    }

    // A run over the 100 copies of a page commits each one on its own and
    // repaints the shelf after each: 9–11 s under the sanitizers on a busy
    // machine, so the limit is several times that.
    bool runEnded() const
    {
        return waitUntil([&] { return !shelf()->bulk()->preparing() && !shelf()->running(); }, std::chrono::seconds(90));
    }

    Book book(qint64 id) { return *test::runTask(registry->facet<BooksFacet>().bookRepository()->getById(id)); }

    void dismissSnackBars()
    {
        while (QQuickItem *dismiss = item(QStringLiteral("snack-bar-dismiss"))) {
            test::AccessibilityProbe::press(dismiss);
            waitUntil([] { return false; }, std::chrono::milliseconds(400));
        }
    }

    // A run of "read" over the selection that stands still after `after`
    // copies until the gate opens.
    // Holds the run inside the transaction of the copy after the first
    // `after` it writes: the run's copies are queued on the connection
    // together, so the worker itself waits there, within a function that
    // an update of the copy's row calls, until the gate opens.
    std::shared_ptr<std::atomic<bool>> holdRunAfter(qint64 after)
    {
        struct Hold {
            std::atomic<bool> open{false};
            std::set<qint64> written;
            qint64 after = 0;
        };
        auto hold = std::make_shared<Hold>();
        hold->after = after;
        test::runTask(toTask(database->run(
            [](Connection &c, std::shared_ptr<Hold> h) {
                const auto call = [](sqlite3_context *context, int, sqlite3_value **argv) {
                    auto &hold = **static_cast<std::shared_ptr<Hold> *>(sqlite3_user_data(context));
                    hold.written.insert(sqlite3_value_int64(argv[0]));
                    while (!hold.open && qint64(hold.written.size()) > hold.after)
                        QThread::msleep(5);
                };
                sqlite3_create_function_v2(
                    c.handle(), "hold_run", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, new std::shared_ptr<Hold>(h), call,
                    nullptr, nullptr, [](void *p) { delete static_cast<std::shared_ptr<Hold> *>(p); });
                c.execute("CREATE TEMP TRIGGER IF NOT EXISTS hold_run AFTER UPDATE ON books "
                          "BEGIN SELECT hold_run(NEW.id); END");
            },
            hold)));
        return std::shared_ptr<std::atomic<bool>>(hold, &hold->open);
    }

};

TEST_F(ShelfBulkUi, EveryActionRunsOverCopiesOfTwoPages)
{
    enterSelectionMode();
    QList<qint64> chosen = selectAcrossPages(0, 2);
    EXPECT_EQ(text(QStringLiteral("shelf-selection-status")), QStringLiteral("4 selected"));
    EXPECT_EQ(text(QStringLiteral("shelf-selection-outside")), QStringLiteral("2 selected outside this page"));
    // The status actions, one after another over the same copies.
    for (const QString &action : {QStringLiteral("reading"), QStringLiteral("read"), QStringLiteral("unread")}) {
        SCOPED_TRACE(action.toStdString());
        if (!shelf()->bulk()->selecting())
            enterSelectionMode();
        for (qint64 id : chosen)
            if (!shelf()->bulk()->selection().contains(id))
                shelf()->bulk()->toggleSelected(id);
        chooseAction(action);
        ASSERT_TRUE(runEnded());
        const ReadingStatus expected = action == QLatin1String("read")      ? ReadingStatus::read
                                       : action == QLatin1String("reading") ? ReadingStatus::reading
                                                                            : ReadingStatus::unread;
        for (qint64 id : chosen)
            EXPECT_EQ(book(id).status, expected);
        EXPECT_FALSE(shelf()->bulk()->selecting());
        EXPECT_EQ(item(QStringLiteral("shelf-selection-bar")), nullptr);
    }

    // Move to the Wishlist.
    enterSelectionMode();
    for (qint64 id : chosen)
        shelf()->bulk()->toggleSelected(id);
    chooseAction(QStringLiteral("move"));
    ASSERT_TRUE(runEnded());
    for (qint64 id : chosen)
        EXPECT_EQ(book(id).list, BookList::wishlist);
    // The page follows the move a moment after the run ends: until then it
    // still holds the moved copies, whose cards go from under the clicks.
    ASSERT_TRUE(waitUntil([&] {
        const QList<qint64> shown = pageIds();
        return !shown.isEmpty() && std::none_of(shown.begin(), shown.end(), [&](qint64 id) { return chosen.contains(id); });
    }));
    settleWindow(window);

    // Remove, after the confirmation.
    enterSelectionMode();
    const QList<qint64> ids = pageIds();
    const QList<qint64> removed{ids[0], ids[1], ids[2]};
    for (qint64 id : removed)
        clickCard(id);
    ASSERT_EQ(shelf()->bulk()->selectedCount(), removed.size());
    chooseAction(QStringLiteral("remove"));
    // The confirmation comes once the selected copies are read; a late one
    // says how far the screen got.
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-action-remove")) != nullptr; }))
        << "preparing " << shelf()->bulk()->preparing() << ", running " << shelf()->running() << ", dialog \""
        << host()->dialog().value(QStringLiteral("title")).toString().toStdString() << '"';
    click(QStringLiteral("ui-dialog-action-remove"));
    ASSERT_TRUE(runEnded());
    for (qint64 id : removed)
        EXPECT_TRUE(book(id).deleted);
    ASSERT_TRUE(waitUntil([&] { return text(QStringLiteral("snack-bar-text")) == QStringLiteral("Removed 3 copies"); }));
    dismissSnackBars();
}

TEST_F(ShelfBulkUi, AnOrganizeRunShowsItsProgressAndItsResultOffersUndo)
{
    enterSelectionMode();
    click(QStringLiteral("shelf-select-visible"));
    ASSERT_EQ(shelf()->bulk()->selectedCount(), 100);

    // The worker is held after the fifth copy, so the run stands still
    // while its progress is photographed.
    std::shared_ptr<std::atomic<bool>> gate = holdRunAfter(5);

    chooseAction(QStringLiteral("organize"));
    ASSERT_TRUE(waitUntil([&] { return openModel<OrganizationEditorModel>() != nullptr; }));
    auto *editor = openModel<OrganizationEditorModel>();
    editor->setShelfOperation(1);
    editor->setShelfText(QStringLiteral("Hall"));
    click(QStringLiteral("organization-save"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("ui-dialog-action-apply")) != nullptr; }));
    EXPECT_TRUE(text(QStringLiteral("ui-dialog-message")).endsWith(QStringLiteral(
        " of 100 selected will change. Untouched fields are preserved. Any copy changed elsewhere is kept for review.")));
    click(QStringLiteral("ui-dialog-action-apply"));

    ASSERT_TRUE(waitUntil([&] { return shelf()->bulk()->doneCount() == 5 && shelf()->running(); }));
    settleWindow(window, std::chrono::milliseconds(400));
    EXPECT_EQ(text(QStringLiteral("shelf-selection-status")), QStringLiteral("5 of 100 completed"));
    EXPECT_NE(item(QStringLiteral("shelf-selection-progress")), nullptr);
    EXPECT_NE(item(QStringLiteral("shelf-cancel-remaining")), nullptr);
    saveScreenshot(window, QStringLiteral("shelf-bulk-organize-progress-1280-dark"));
    *gate = true;

    ASSERT_TRUE(runEnded());
    ASSERT_TRUE(waitUntil([&] { return text(QStringLiteral("snack-bar-text")).contains(QStringLiteral(" changed; ")); }))
        << text(QStringLiteral("snack-bar-text")).toStdString();
    const QString result = text(QStringLiteral("snack-bar-text"));
    EXPECT_TRUE(result.endsWith(QStringLiteral(" 0 conflicted; 0 failed."))) << result.toStdString();
    EXPECT_EQ(text(QStringLiteral("snack-bar-action")), QStringLiteral("Undo"));
    settleWindow(window);
    saveScreenshot(window, QStringLiteral("shelf-bulk-organize-result-1280-dark"));
    const qint64 first = 0 < shelf()->shownPage()->books().size() ? shelf()->shownPage()->books()[0].id : 0;
    EXPECT_EQ(test::runTask(BookSyncStore(*database).details(book(first).uuid)).value("shelfName", Json()), Json("Hall"));

    // Undo: the review of that receipt, then its restoration.
    click(QStringLiteral("snack-bar-action"));
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *restore = item(QStringLiteral("organization-undo-restore"));
        return restore && restore->isEnabled();
    }));
    click(QStringLiteral("organization-undo-restore"));
    ASSERT_TRUE(waitUntil([&] { return text(QStringLiteral("snack-bar-text")).contains(QStringLiteral(" restored; ")); }));
    EXPECT_NE(test::runTask(BookSyncStore(*database).details(book(first).uuid)).value("shelfName", Json()), Json("Hall"));
    EXPECT_FALSE(shelf()->bulk()->preparing());
    dismissSnackBars();
}

TEST_F(ShelfBulkUi, TheReviewShowsTheSelectionOfBothPages)
{
    enterSelectionMode();
    selectAcrossPages(3, 3);
    click(QStringLiteral("shelf-review-selected"));
    ASSERT_TRUE(waitUntil([&] { return openModel<SelectedCopiesReviewModel>() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("selected-copies-close")) != nullptr; }));
    settleWindow(window);
    saveScreenshot(window, QStringLiteral("shelf-bulk-review-1280-dark"));
    click(QStringLiteral("selected-copies-close"));
    ASSERT_TRUE(waitUntil([&] { return openModel<SelectedCopiesReviewModel>() == nullptr; }));
    EXPECT_EQ(shelf()->bulk()->selectedCount(), 5);
}

// Pictures of the selection bar, a run in progress and an organize result at
// 1280, 700 and 420 wide in both themes. A change of width can rebuild the
// shell and its pages, so each picture builds its state on the shelf shown.
TEST_F(ShelfBulkUi, PicturesOfTheBarTheProgressAndTheResult)
{
    int round = 0;
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        registry->facet<ThemeFacet>().setThemeMode(mode);
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (int width : {1280, 700, 420}) {
            SCOPED_TRACE(theme.toStdString() + " " + std::to_string(width));
            window->resize(width, 800);
            settleWindow(window, std::chrono::milliseconds(500));
            ASSERT_TRUE(waitUntil([&] { return shelf() && shelf()->pageState() == ShelfScreenModel::Rows; }));
            settleWindow(window, std::chrono::milliseconds(300));
            if (shelf()->bulk()->selecting())
                shelf()->bulk()->clearSelection();
            enterSelectionMode();
            const QList<qint64> ids = pageIds();
            // Two cards at the top by the mouse, ten fresh copies of the page
            // beside them.
            const QList<qint64> picked = ids.mid(0, 2);
            const QList<qint64> fresh = ids.mid(2 + round * 10, 10);
            ++round;
            for (qint64 id : picked)
                clickCard(id);
            for (qint64 id : fresh)
                shelf()->bulk()->toggleSelected(id);
            settleWindow(window);
            EXPECT_EQ(text(QStringLiteral("shelf-selection-status")), QStringLiteral("12 selected"));
            saveScreenshot(window, QStringLiteral("shelf-bulk-bar-%1-%2").arg(width).arg(theme));

            // The run over the ten stands still after 5: each of them is
            // unread first, so that each one's row is written.
            for (qint64 id : picked)
                shelf()->bulk()->toggleSelected(id);
            for (qint64 id : fresh)
                test::runTask(toTask(database->run(
                    [](Connection &c, qint64 copy) { c.execute("UPDATE books SET status = 0 WHERE id = ?", copy); },
                    id)));
            std::shared_ptr<std::atomic<bool>> gate = holdRunAfter(5);
            chooseAction(QStringLiteral("read"));
            ASSERT_TRUE(waitUntil([&] { return shelf()->bulk()->doneCount() == 5 && shelf()->running(); }));
            settleWindow(window, std::chrono::milliseconds(400));
            EXPECT_EQ(text(QStringLiteral("shelf-selection-status")), QStringLiteral("5 of 10 completed"));
            saveScreenshot(window, QStringLiteral("shelf-bulk-progress-%1-%2").arg(width).arg(theme));
            *gate = true;
            ASSERT_TRUE(runEnded());

            // An organize run over the two picked copies, and its result.
            enterSelectionMode();
            for (qint64 id : picked)
                shelf()->bulk()->toggleSelected(id);
            chooseAction(QStringLiteral("organize"));
            ASSERT_TRUE(waitUntil([&] { return openModel<OrganizationEditorModel>() != nullptr; }));
            auto *editor = openModel<OrganizationEditorModel>();
            editor->setShelfOperation(1);
            editor->setShelfText(QStringLiteral("Reading room %1").arg(round));
            click(QStringLiteral("organization-save"));
            click(QStringLiteral("ui-dialog-action-apply"));
            ASSERT_TRUE(runEnded());
            ASSERT_TRUE(waitUntil([&] {
                return text(QStringLiteral("snack-bar-text")) ==
                       QStringLiteral("2 copies changed; 0 unchanged; 0 conflicted; 0 failed.");
            })) << text(QStringLiteral("snack-bar-text")).toStdString();
            settleWindow(window, std::chrono::milliseconds(400));
            saveScreenshot(window, QStringLiteral("shelf-bulk-result-%1-%2").arg(width).arg(theme));
            dismissSnackBars();
        }
    }
    registry->facet<ThemeFacet>().setThemeMode(ThemeMode::dark);
}

} // namespace
