// The Insights screen in the real application under Xvfb, as a new reader
// meets it: an empty library's portrait taking shape, then books added,
// rated and lent with the figures changing in place, the loan action
// opening the current loans, and the Shelf Personality shared as a picture.
// Pictures at three widths in both themes and with large text.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "features/stats/stats_screen_model.h"
#include "features/tracking/tracking_screen_model.h"
#include "platform/backup_fs.h"
#include "platform/desktop_settings.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/ui/accessibility_audit.h"
#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"
#include "support/ui/screenshot_dir.h"
#include "theme/app_theme.h"

#include <QCoroFuture>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::itemText;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

namespace {

class StatsScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        ASSERT_TRUE(openWindow());
    }
    void TearDown() override { closeOpenPopup(); }

    StatsScreenModel *stats() const { return screenOf<StatsScreenModel>(QStringLiteral("stats-screen")); }
    QString tile(int index) const
    {
        QQuickItem *t = item(QStringLiteral("stat-tile-%1").arg(index));
        return t ? itemText(visibleItem(t, QStringLiteral("stat-value"))) : QString();
    }
    void write(const std::string &statement)
    {
        test::runTask(doneTask(registry->facet<LibraryFacet>().database()->run([statement](Connection &c) {
            c.execute(statement);
            c.markChanged(QStringLiteral("books"));
        })));
    }
    static QCoro::Task<void> doneTask(QFuture<void> f) { co_await f; }
};

TEST_F(StatsScreenUi, ANewReadersPortraitFillsInAndIsShared)
{
    QPointer<HomeShellModel> shellModel = homeShell();
    shellModel->context()->push(QStringLiteral("/stats"));
    ASSERT_TRUE(waitUntil([&] { return stats() && stats()->body() == QStringLiteral("empty"); }));
    settleWindow(window);
    EXPECT_EQ(itemText(item(QStringLiteral("designed-empty-title"))), QStringLiteral("Your portrait is taking shape"))
        << "the empty state's title";
    shootEveryLook(QStringLiteral("insights-empty"));

    const Book dune = fixture.addBook(QStringLiteral("Dune"), BookList::library,
                                      {.authors = QStringLiteral("Frank Herbert"),
                                       .categories = QStringLiteral("Science Fiction"), .pageCount = 412});
    fixture.addBook(QStringLiteral("The Histories"), BookList::library,
                    {.authors = QStringLiteral("Herodotus"), .categories = QStringLiteral("History"), .pageCount = 716});
    const Book lent = fixture.addBook(QStringLiteral("Kindred"), BookList::library,
                                      {.authors = QStringLiteral("Octavia E. Butler"),
                                       .categories = QStringLiteral("Science Fiction")});
    ASSERT_TRUE(waitUntil([&] { return stats()->body() == QStringLiteral("list") && tile(0) == QStringLiteral("3"); }));
    settleWindow(window);
    QQuickItem *scroll = item(QStringLiteral("insights-scroll"));
    ASSERT_NE(scroll, nullptr);
    scroll->setProperty("contentY", 120);

    // Rated and lent: the figures change where they stand.
    write("UPDATE books SET rating=4, status=2, estimated_value=12.5 WHERE id=" + std::to_string(dune.id));
    write("UPDATE books SET ownership_state=1 WHERE id=" + std::to_string(lent.id));
    ASSERT_TRUE(waitUntil([&] { return tile(4) == QStringLiteral("1") && tile(9) == QStringLiteral("1"); }));
    EXPECT_EQ(tile(7), QStringLiteral("$13"));
    EXPECT_EQ(scroll->property("contentY").toReal(), 120) << "the update keeps the scroll position";
    EXPECT_EQ(itemText(item(QStringLiteral("value-ring-text"))), QStringLiteral("33%"));
    scroll->setProperty("contentY", 0);
    // The tiles, counts, ring, value and rank lists reach a screen reader.
    EXPECT_TRUE(test::noAccessibilityGaps(window));
    shootEveryLook(QStringLiteral("insights-list"), 900);
    // The lower cards: progress, next read, personality and value.
    shootEveryLook(QStringLiteral("insights-list-end"), 900, [&] {
        settleWindow(window);
        scroll->setProperty("contentY", std::max<qreal>(0, scroll->property("contentHeight").toReal() - scroll->height()));
    });
    scroll->setProperty("contentY", 0);

    // Large text in a narrow window: the card's stats in a column.
    FixedDesktopSettings source;
    source.setTextScale(1.5);
    DesktopSettings desktop(&source);
    AppTheme::useDesktopSettings(engine, &desktop);
    window->resize(420, 900);
    EXPECT_TRUE(waitUntil([&] {
        QQuickItem *card = item(QStringLiteral("shelf-personality-card"));
        return card && card->property("stacked").toBool();
    }));
    settleWindow(window);
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        useTheme(mode);
        shoot(QStringLiteral("insights-large-text-420-%1").arg(mode == ThemeMode::dark ? "dark" : "light"));
    }
    source.setTextScale(1.0);
    window->resize(1280, 900);
    useTheme(ThemeMode::dark);

    // The loan action opens the current loans.
    QQuickItem *actions = item(QStringLiteral("actions-card"));
    ASSERT_NE(actions, nullptr);
    // Rate, value, then the loans (nothing is being read).
    QQuickItem *loanAction = visibleItem(actions, QStringLiteral("action-2"));
    ASSERT_NE(loanAction, nullptr);
    clickCentre(loanAction);
    ASSERT_TRUE(waitUntil([&] {
        auto *t = screenOf<TrackingScreenModel>(QStringLiteral("tracking-screen"));
        return t && t->loansOnly();
    }));
    shellModel->context()->pop();
    ASSERT_TRUE(waitUntil([&] { return stats() != nullptr; }));
    settleWindow(window);

    // Shared: the sheet previews the picture, drawn from the card as it
    // stands when the button is pressed (the summary may be worked out
    // again while the sheet opens).
    QQuickItem *card = item(QStringLiteral("shelf-personality-card"));
    ASSERT_NE(card, nullptr);
    const QSize drawn(int(std::round(card->width() * 3)), int(std::round(card->height() * 3)));
    press(QStringLiteral("share-personality"));
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *preview = item(QStringLiteral("share-sheet-preview"));
        return preview && preview->property("status").toInt() == 1;
    }));
    settleWindow(window, std::chrono::milliseconds(300));
    shoot(QStringLiteral("insights-share-sheet"));
    const QString picture = privateTempDirectory(QStandardPaths::writableLocation(QStandardPaths::TempLocation)) +
                            QStringLiteral("/") + StatsScreenModel::pictureName;
    const QImage image(picture);
    EXPECT_EQ(image.size(), drawn);
    QFile::remove(test::screenshotDir() + QStringLiteral("/insights-shelf-personality.png"));
    EXPECT_TRUE(QFile::copy(picture, test::screenshotDir() + QStringLiteral("/insights-shelf-personality.png")));
}

} // namespace
