// Copies whose texts are a mebibyte long in the real application under
// Xvfb: the book page, the edit form and the organization editor opened from
// the page of such a copy open and the window answers at once, each showing
// the start of the texts; and a shelf card
// whose title is cut short shows the whole title in a tooltip under the
// pointer and under the keyboard's focus.
#include "features/add/add_edit_book_screen.h"
#include "features/book/book_detail_screen_model.h"
#include "data/outbox/book_sync_store.h"
#include "features/shell/home_shell_model.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/database_sql.h"
#include "support/long_text_copy.h"
#include "support/shown_texts.h"
#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "util/json.h"
#include "util/text.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace veltrane;
using veltrane::test::itemText;
using veltrane::test::waitUntil;

namespace {

class LongTextsUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openWindow({.size = {1280, 900}, .library = QStringLiteral("local-v1")}));
        copy = test::sql(*registry->facet<LibraryFacet>().database(), test::writeLongTextCopy);
    }

    // How long a posted event waits before it is handled, and a frame drawn
    // after it: what a user feels of a window that is busy.
    std::chrono::milliseconds roundTrip()
    {
        QElapsedTimer clock;
        clock.start();
        // Shared with the calls: a frame swapped on the render thread is
        // delivered queued, and may arrive after this has returned.
        struct Seen {
            bool handled = false;
            bool swapped = false;
        };
        const auto seen = std::make_shared<Seen>();
        QTimer::singleShot(0, window, [seen] { seen->handled = true; });
        const QMetaObject::Connection frames = QObject::connect(
            window, &QQuickWindow::frameSwapped, window, [seen] { seen->swapped = seen->handled; });
        window->update();
        EXPECT_TRUE(waitUntil([&] { return seen->handled && seen->swapped; }, std::chrono::seconds(60)));
        QObject::disconnect(frames);
        return std::chrono::milliseconds(clock.elapsed());
    }

    test::LongTextCopy copy;
};

// Far above a busy two-core machine's worst, far below the minutes an
// unbounded layout of these texts froze the window for; the times a user
// waits are measured by the benchmark, side by side.
constexpr qint64 kFrozen = 10000;

} // namespace

TEST_F(LongTextsUi, TheBookPageOfACopyOfMebibyteTextsOpensAndAnswers)
{
    homeShell()->context()->push(QStringLiteral("/book/%1").arg(copy.book.id));
    QElapsedTimer opening;
    opening.start();
    ASSERT_TRUE(waitUntil([&] {
        const auto *page = screenOf<BookDetailScreenModel>(QStringLiteral("book-detail-screen"));
        return page && page->pageState() == QStringLiteral("loaded") && item(QStringLiteral("book-title"));
    }, std::chrono::seconds(60)));
    const std::chrono::milliseconds answer = roundTrip();
    EXPECT_LT(answer.count(), kFrozen) << "the page took " << opening.elapsed() << " ms to open";

    EXPECT_TRUE(test::showsStartOf(itemText(item(QStringLiteral("book-title"))), copy.book.title, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(itemText(item(QStringLiteral("book-authors"))), copy.book.authors, kShownLineLength));

    // Scrolled to its end, through the description and the notes, it still answers.
    QQuickItem *scroll = item(QStringLiteral("book-detail-scroll"));
    ASSERT_NE(scroll, nullptr);
    scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->height());
    EXPECT_LT(roundTrip().count(), kFrozen);
    test::saveScreenshot(window, QStringLiteral("long-texts-book-page-end"));
}

TEST_F(LongTextsUi, TheEditFormOfACopyOfMebibyteTextsOpensAndAnswers)
{
    homeShell()->context()->push(QStringLiteral("/add?edit=%1").arg(copy.book.id));
    ASSERT_TRUE(waitUntil([&] {
        const auto *form = screenOf<AddEditBookScreen>(QStringLiteral("add-edit-screen"));
        return form && form->loadedCopy() && !form->loading();
    }, std::chrono::seconds(60)));
    EXPECT_LT(roundTrip().count(), kFrozen);
    const auto *form = screenOf<AddEditBookScreen>(QStringLiteral("add-edit-screen"));
    EXPECT_FALSE(form->dirty()) << "showing the texts changed the form";
    test::saveScreenshot(window, QStringLiteral("long-texts-edit-form"));
}

// "Organize copy" on the page of the copy whose shelf, location and one tag
// hold a mebibyte: the editor opens without freezing the window, answers,
// shows the start of each, and a cancel leaves the record as it was.
TEST_F(LongTextsUi, TheOrganizationEditorOfACopyOfMebibyteTextsOpensAndAnswers)
{
    homeShell()->context()->push(QStringLiteral("/book/%1").arg(copy.book.id));
    ASSERT_TRUE(waitUntil([&] {
        const auto *page = screenOf<BookDetailScreenModel>(QStringLiteral("book-detail-screen"));
        return page && page->pageState() == QStringLiteral("loaded") && item(QStringLiteral("book-organize"));
    }, std::chrono::seconds(60)));
    test::settleWindow(window);
    QElapsedTimer opening;
    opening.start();
    screenOf<BookDetailScreenModel>(QStringLiteral("book-detail-screen"))->organize();
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-tags")) != nullptr; },
                          std::chrono::seconds(60)));
    const qint64 opened = opening.elapsed();
    EXPECT_LT(roundTrip().count(), kFrozen);
    EXPECT_LT(opened, kFrozen) << "the editor took " << opened << " ms to open";

    const auto textOf = [&](const char *name) { return item(QString::fromLatin1(name))->property("text").toString(); };
    EXPECT_TRUE(test::showsStartOf(textOf("organization-shelf"), copy.shelfName, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(textOf("organization-location"), copy.physicalLocation, kShownLineLength));
    EXPECT_TRUE(test::showsStartOf(textOf("organization-tags"), copy.tag, kShownLineLength));
    test::saveScreenshot(window, QStringLiteral("long-texts-organization-editor"));

    const auto details = [&] {
        return test::runTask(BookSyncStore(*registry->facet<LibraryFacet>().database()).details(copy.book.uuid));
    };
    const Json before = details();
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("organization-editor")) == nullptr; }));
    EXPECT_LT(roundTrip().count(), kFrozen);
    EXPECT_TRUE(details() == before);
}

// Under the pointer, then under the keyboard's focus, a cut title shows
// whole; a title that fits shows none.
TEST_F(LongTextsUi, ACutCardTitleShowsWholeInATooltip)
{
    const QString longTitle =
        QStringLiteral("Ship of Lanterns (The Wayfarer Chronicles, Book Three of the Northern Archive)");
    const Book cut = fixture.addBook(longTitle);
    const Book fits = fixture.addBook(QStringLiteral("Emma"));
    QQuickItem *cutCard = nullptr;
    QQuickItem *fitsCard = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        cutCard = item(QStringLiteral("book-card-%1").arg(cut.id));
        fitsCard = item(QStringLiteral("book-card-%1").arg(fits.id));
        return cutCard && fitsCard;
    }));
    test::settleWindow(window);
    const auto tipOf = [](QQuickItem *card) -> QObject * {
        const QList<QQuickItem *> loaders = test::findItems(card, QStringLiteral("book-card-title-tip"));
        return loaders.isEmpty() ? nullptr : loaders.first()->property("item").value<QObject *>();
    };
    const auto tipShown = [&](QQuickItem *card) {
        QObject *tip = tipOf(card);
        return tip && tip->property("visible").toBool();
    };
    ASSERT_TRUE(test::visibleItem(cutCard, QStringLiteral("book-card-title"))->property("truncated").toBool())
        << "the title fits: the test needs a longer one";

    QTest::mouseMove(window, cutCard->mapToScene(QPointF(cutCard->width() / 2, 20)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return tipShown(cutCard); }, std::chrono::seconds(10)));
    EXPECT_EQ(tipOf(cutCard)->property("text").toString(), longTitle);
    test::saveScreenshot(window, QStringLiteral("long-texts-card-tooltip"));

    QTest::mouseMove(window, fitsCard->mapToScene(QPointF(fitsCard->width() / 2, 20)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return !tipShown(cutCard); }));
    test::settleWindow(window, std::chrono::milliseconds(800));
    EXPECT_FALSE(tipShown(fitsCard));

    // The keyboard: the grid takes the focus, and the current card moves.
    QTest::mouseMove(window, QPoint(window->width() - 4, window->height() - 4));
    QQuickItem *grid = item(QStringLiteral("book-grid-view"));
    ASSERT_NE(grid, nullptr);
    grid->forceActiveFocus(Qt::TabFocusReason);
    const bool fitsOnTheRight = fitsCard->mapToScene(QPointF()).x() > cutCard->mapToScene(QPointF()).x();
    for (int step = 0; step < 3 && !cutCard->hasActiveFocus(); ++step)
        QTest::keyClick(window, fitsOnTheRight ? Qt::Key_Left : Qt::Key_Right);
    ASSERT_TRUE(waitUntil([&] { return cutCard->hasActiveFocus(); }));
    ASSERT_TRUE(waitUntil([&] { return tipShown(cutCard); }, std::chrono::seconds(10)));
    EXPECT_EQ(tipOf(cutCard)->property("text").toString(), longTitle);
    QTest::keyClick(window, fitsOnTheRight ? Qt::Key_Right : Qt::Key_Left);
    ASSERT_TRUE(waitUntil([&] { return !tipShown(cutCard); }));
}
