// The settings screen of the real application under Xvfb, signed out, over a
// local library of its own and the recovered library that the one-time
// migration made from a legacy database: the rows in order, the switch to
// the recovered library from the screen (the whole view is built anew on
// it and its shelf shows the migrated books), the cover clean-up through the
// real dialog, and pictures at three widths in both themes.
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "features/settings/cover_cleanup_tile_model.h"
#include "features/settings/settings_screen_model.h"
#include "features/shelf/shelf_screen_model.h"
#include "features/shell/home_shell_model.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/startup_chain.h"
#include "providers/theme_facet.h"
#include "support/async.h"
#include "support/legacy_fixture.h"
#include "theme/app_theme.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/app_window.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::itemText;
using veltrane::test::scrollIntoView;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::visibleItems;
using veltrane::test::waitUntil;

using veltrane::test::clickInView;

namespace {

const QStringList kLegacyTitles = {QStringLiteral("The Quiet Harbour"), QStringLiteral("Salt and Cedar"),
                                   QStringLiteral("A Map of Small Rooms")};

QCoro::Task<void> makeLocalLibrary(QString file)
{
    // Its own (empty) database, so the local library is not seeded from the
    // migrated one and the switch visibly changes the shelf.
    AppDatabase db(file);
    auto job = db.run([](Connection &c) { c.execute("SELECT 1"); });
    co_await job;
    co_await db.close();
}

class SettingsScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        const QDir docs(fixture.docs.path());
        // A single-file library of the first version: its columns, none of
        // the later ones; the start-up migrates it into the recovered library.
        QString sql = QStringLiteral(
            "CREATE TABLE books (id INTEGER PRIMARY KEY AUTOINCREMENT, isbn TEXT, title TEXT NOT NULL, "
            "authors TEXT NOT NULL DEFAULT '', description TEXT, publisher TEXT, published_date TEXT, "
            "page_count INTEGER, categories TEXT NOT NULL DEFAULT '', cover_url TEXT, local_cover_path TEXT, "
            "list INTEGER NOT NULL, status INTEGER NOT NULL DEFAULT 0, rating REAL, notes TEXT, "
            "created_at INTEGER NOT NULL DEFAULT 0);");
        for (int i = 0; i < kLegacyTitles.size(); ++i)
            sql += QStringLiteral("INSERT INTO books (title, authors, list, created_at) VALUES ('%1', 'L. Author', 0, %2);")
                       .arg(kLegacyTitles[i])
                       .arg(1700000000 + i);
        sql += QStringLiteral("PRAGMA user_version=1;");
        test::execSql(docs.filePath(QStringLiteral("veltrane.sqlite")), sql);
        const QString local = docs.filePath(QStringLiteral("libraries/local-v1"));
        QDir().mkpath(local);
        test::runTask(makeLocalLibrary(QDir(local).filePath(QStringLiteral("library.sqlite"))));
        ASSERT_TRUE(openWindow({.ready = [this] { return libraryShown() == QStringLiteral("local-v1") && homeShell(); },
                                .timeout = std::chrono::seconds(60)}));
    }

    QQuickItem *settingsPage() const { return item(QStringLiteral("settings-screen")); }

    SettingsScreenModel *settings() const { return screenOf<SettingsScreenModel>(QStringLiteral("settings-screen")); }

    ShelfScreenModel *shelf() const
    {
        for (QQuickItem *page : visibleItems(window, QStringLiteral("shelf-page-library")))
            if (auto *model = page->property("screen").value<ShelfScreenModel *>())
                return model;
        return nullptr;
    }

    // The settings screen pushed over the home screen, as the route opens it.
    void openSettings()
    {
        HomeShellModel *shell = homeShell();
        ASSERT_NE(shell, nullptr);
        shell->context()->push(QStringLiteral("/settings"));
        ASSERT_TRUE(waitUntil([&] { return settings() != nullptr; }));
        // The recovered library is listed once the folders were read.
        ASSERT_TRUE(waitUntil([&] { return settings()->rows().size() == 2; }));
    }

    // Brings a row of the list into view and clicks its middle.
    void click(QQuickItem *target)
    {
        ASSERT_NE(target, nullptr);
        QQuickItem *list = item(QStringLiteral("settings-list"));
        ASSERT_NE(list, nullptr);
        settleWindow(window, std::chrono::milliseconds(100));
        ASSERT_NO_FATAL_FAILURE(clickInView(window, list, target, 40));
    }
};

} // namespace

TEST_F(SettingsScreenUi, RowsInOrderAndPicturesAtThreeWidthsInBothThemes)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    QQuickItem *page = settingsPage();
    EXPECT_EQ(itemText(visibleItem(page, QStringLiteral("page-title"))), QStringLiteral("Settings"));

    // The section captions, top to bottom.
    QStringList captions;
    QList<qreal> at;
    std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
        if (QByteArray(item->metaObject()->className()).startsWith("SettingsSectionHeader")) {
            captions.append(item->property("text").toString());
            at.append(item->mapToScene({0, 0}).y());
        }
        for (QQuickItem *child : item->childItems())
            collect(child);
    };
    collect(page);
    EXPECT_EQ(captions, (QStringList{QStringLiteral("THIS LIBRARY"), QStringLiteral("LIBRARIES"),
                                     QStringLiteral("APPEARANCE"), QStringLiteral("ACCOUNT"),
                                     QStringLiteral("SCANNING"), QStringLiteral("YOUR COLLECTION"),
                                     QStringLiteral("HELP & ABOUT")}));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

    // Signed out with a recovered library: two rows, the mark on the local one.
    QQuickItem *local = visibleItem(page, QStringLiteral("settings-library-0"));
    QQuickItem *recovered = visibleItem(page, QStringLiteral("settings-library-1"));
    ASSERT_NE(local, nullptr);
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(visibleItem(page, QStringLiteral("settings-library-2")), nullptr);
    EXPECT_EQ(local->property("title").toString(), QStringLiteral("Local library"));
    EXPECT_EQ(recovered->property("title").toString(), QStringLiteral("Recovered library"));
    EXPECT_EQ(recovered->property("subtitle").toString(), QStringLiteral("Stays on this device"));
    QQuickItem *check = visibleItem(local, QStringLiteral("settings-library-check"));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->property("color").value<QColor>(),
              (registry->facet<ThemeFacet>().themeMode() == ThemeMode::light ? AppTheme::light() : AppTheme::dark()).scheme.primary);
    EXPECT_EQ(visibleItem(recovered, QStringLiteral("settings-library-check")), nullptr);
    EXPECT_EQ(visibleItem(page, QStringLiteral("settings-review-local-books")), nullptr);
    EXPECT_EQ(visibleItem(page, QStringLiteral("settings-review-sync-conflicts")), nullptr);
    EXPECT_EQ(visibleItem(page, QStringLiteral("settings-account"))->property("title").toString(),
              QStringLiteral("Sign in to sync"));
    EXPECT_EQ(visibleItem(page, QStringLiteral("settings-collection-tools"))->property("subtitle").toString(),
              QStringLiteral("Series, loans, import, reports and more"));
    // The switches show the stored values once read; this computer cannot
    // be felt, so the haptics row says so in place of a switch.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *s = visibleItem(page, QStringLiteral("settings-scan-sounds-switch"));
        return s && s->isEnabled();
    }));
    EXPECT_FALSE(visibleItem(page, QStringLiteral("settings-scan-sounds-switch"))->property("checked").toBool());
    EXPECT_EQ(visibleItem(page, QStringLiteral("settings-scan-haptics-switch")), nullptr);
    EXPECT_EQ(visibleItem(page, QStringLiteral("settings-scan-haptics"))->property("subtitle").toString(),
              QStringLiteral("Not available on this computer"));
    ASSERT_TRUE(waitUntil([&] {
        return visibleItem(page, QStringLiteral("settings-about"))->property("subtitle").toString().startsWith(
            QStringLiteral("Version "));
    }));

    struct Width {
        int width;
        const char *name;
    };
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const QString theme = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        click(visibleItem(page, mode == ThemeMode::dark ? QStringLiteral("settings-theme-dark")
                                                        : QStringLiteral("settings-theme-light")));
        ASSERT_TRUE(waitUntil([&] { return registry->facet<ThemeFacet>().themeMode() == mode; })) << theme.toStdString();
        useTheme(mode);
        EXPECT_EQ(fixture.secure->values().value(QStringLiteral("themeMode")), theme);
        EXPECT_TRUE(visibleItem(page, QStringLiteral("settings-theme-") + theme)->property("selected").toBool());
        for (const Width &w : {Width{1280, "1280"}, Width{700, "700"}, Width{420, "420"}}) {
            window->resize(w.width, 900);
            visibleItem(window, QStringLiteral("settings-list"))->setProperty("contentY", 0);
            shoot(QStringLiteral("settings-%1-%2").arg(QLatin1String(w.name), theme));
            // The lower half of the list too.
            QQuickItem *list = visibleItem(window, QStringLiteral("settings-list"));
            list->setProperty("contentY",
                              std::max<qreal>(0, list->property("contentHeight").toReal() - list->height()));
            shoot(QStringLiteral("settings-%1-%2-end").arg(QLatin1String(w.name), theme));
        }
        window->resize(1280, 900);
    }

    // Inside the desktop shell: the settings destination.
    ASSERT_TRUE(settingsPage()->property("context").value<ScreenContext *>()->pop());
    ASSERT_TRUE(waitUntil([&] { return settingsPage() == nullptr; }));
    homeShell()->selectDestination(HomeShellModel::Settings);
    ASSERT_TRUE(waitUntil([&] { return settings() != nullptr; }));
    shoot(QStringLiteral("settings-desktop-shell-light"));
}

TEST_F(SettingsScreenUi, SwitchingToTheRecoveredLibraryRebuildsTheViewOnIt)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    QPointer<QQuickItem> oldHost = visibleItem(window, QStringLiteral("library-view-host"));
    click(visibleItem(settingsPage(), QStringLiteral("settings-library-1")));

    // A new view on the recovered library, at the home route.
    ASSERT_TRUE(waitUntil([&] { return libraryShown() == QStringLiteral("recovered-v1"); }));
    EXPECT_TRUE(waitUntil([&] { return oldHost.isNull(); }));
    ASSERT_TRUE(waitUntil([&] { return homeShell() != nullptr; }));
    EXPECT_EQ(settingsPage(), nullptr);
    EXPECT_TRUE(registry->facet<LibraryFacet>().database()->file().contains(QStringLiteral("recovered-v1")));

    // Its shelf shows the migrated books.
    ASSERT_TRUE(waitUntil([&] { return shelf() && shelf()->pageState() == ShelfScreenModel::Rows; }));
    EXPECT_EQ(shelf()->total(), kLegacyTitles.size());
    QStringList titles;
    for (const Book &book : shelf()->shownPage()->books())
        titles.append(book.title);
    EXPECT_EQ(QSet<QString>(titles.begin(), titles.end()), QSet<QString>(kLegacyTitles.begin(), kLegacyTitles.end()));
    ASSERT_TRUE(waitUntil([&] { return visibleItems(window, QStringLiteral("book-card-title")).size() == 3; }));
    shoot(QStringLiteral("settings-switched-to-recovered"));

    // The settings screen of the new view marks the recovered library.
    ASSERT_NO_FATAL_FAILURE(openSettings());
    EXPECT_NE(visibleItem(visibleItem(settingsPage(), QStringLiteral("settings-library-1")),
                          QStringLiteral("settings-library-check")),
              nullptr);
    EXPECT_EQ(visibleItem(visibleItem(settingsPage(), QStringLiteral("settings-library-0")),
                          QStringLiteral("settings-library-check")),
              nullptr);
}

TEST_F(SettingsScreenUi, CoverCleanupThroughTheRealDialog)
{
    // Two old unused covers in the open library's folder.
    const QDir folder(QDir(fixture.docs.path()).filePath(QStringLiteral("libraries/local-v1")));
    QStringList files;
    for (const char *digit : {"1", "2"}) {
        const QString path = folder.filePath(QStringLiteral("assets/%1.jpg").arg(QString::fromLatin1(digit).repeated(64)));
        test::writeBytes(path, QByteArray(3072, 'x'));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-45), QFileDevice::FileModificationTime));
        files.append(path);
    }
    ASSERT_NO_FATAL_FAILURE(openSettings());
    QQuickItem *tile = visibleItem(settingsPage(), QStringLiteral("settings-cover-cleanup"));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->property("subtitle").toString(), QStringLiteral("Free up space from old cover photos"));

    click(tile);
    ASSERT_TRUE(waitUntil([&] { return visibleItem(window, QStringLiteral("ui-dialog-message")) != nullptr; }));
    EXPECT_EQ(itemText(visibleItem(window, QStringLiteral("ui-dialog-message"))),
              QStringLiteral("2 files \u2022 6.0 KB\n\nOnly unused drafts older than 7 days and unused covers older "
                             "than 30 days qualify. Books, deleted copies, active edits, pending changes, and full "
                             "backups are retained."));
    EXPECT_TRUE(tile->property("cleanup").value<CoverCleanupTileModel *>()->busy());
    shoot(QStringLiteral("settings-cover-cleanup-dialog"));
    QQuickItem *remove = visibleItem(window, QStringLiteral("ui-dialog-action-remove"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->property("text").toString(), QStringLiteral("Remove unused files"));
    QMetaObject::invokeMethod(remove, "clicked");
    ASSERT_TRUE(waitUntil([&] {
        return tile->property("subtitle").toString() ==
               QStringLiteral("Removed 2 unused files. Your collection and backups are preserved.");
    }));
    for (const QString &path : files)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();

    // Nothing left: no question this time.
    click(tile);
    ASSERT_TRUE(waitUntil([&] {
        return tile->property("subtitle").toString() == QStringLiteral("No old unused cover files to remove.");
    }));
    EXPECT_EQ(visibleItem(window, QStringLiteral("ui-dialog-message")), nullptr);
    shoot(QStringLiteral("settings-cover-cleanup-done"));
}

// The notification inbox opens from the settings screen, the desktop
// shell's side bar, the rail and, under the bottom bar, the shelf's menu.
TEST_F(SettingsScreenUi, TheInboxOpensFromSettingsAndEveryShell)
{
    auto location = [&] {
        QQuickItem *app = item(QStringLiteral("veltrane-app"));
        QObject *model = app ? app->property("model").value<QObject *>() : nullptr;
        QObject *router = model ? model->property("router").value<QObject *>() : nullptr;
        return router ? router->property("currentLocation").toString() : QString();
    };
    // Escape goes back one page. A menu still closing, or activation not yet
    // back after a resize on a loaded machine, can swallow the key; a second
    // Escape only matters if the first was lost, as the wait shows.
    auto escapeTo = [&](const QString &target) {
        bool there = false;
        for (int attempt = 0; attempt < 3 && !there; ++attempt) {
            settleWindow(window);
            window->requestActivate();
            (void)QTest::qWaitForWindowActive(window);
            QTest::keyClick(window, Qt::Key_Escape);
            there = waitUntil([&] { return location() == target; }, std::chrono::seconds(4));
        }
        ASSERT_TRUE(there) << location().toStdString();
        settleWindow(window);
    };
    auto back = [&] { escapeTo(QStringLiteral("/")); };

    // Keys reach the window's shortcuts only while it is the active one.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_NO_FATAL_FAILURE(openSettings());
    click(visibleItem(settingsPage(), QStringLiteral("settings-inbox")));
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/inbox"); })) << location().toStdString();
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("inbox-screen")) != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(escapeTo(QStringLiteral("/settings")));
    ASSERT_NO_FATAL_FAILURE(back());

    struct Shell {
        int width;
        const char *button;
    };
    for (const Shell &shell : {Shell{1280, "desktop-inbox"}, Shell{700, "rail-inbox"}}) {
        window->resize(shell.width, 800);
        ASSERT_TRUE(waitUntil([&] { return item(QString::fromLatin1(shell.button)) != nullptr; })) << shell.button;
        settleWindow(window);
        clickCentre(item(QString::fromLatin1(shell.button)));
        ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/inbox"); })) << shell.button;
        ASSERT_NO_FATAL_FAILURE(back());
    }

    window->resize(420, 800);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("navigation-bar")) != nullptr; }));
    settleWindow(window);
    clickCentre(item(QStringLiteral("shelf-more")));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("shelf-inbox")) != nullptr; }));
    settleWindow(window);
    shoot(QStringLiteral("shelf-more-menu-420-dark"));
    clickCentre(item(QStringLiteral("shelf-inbox")));
    ASSERT_TRUE(waitUntil([&] { return location() == QStringLiteral("/inbox"); })) << location().toStdString();
    ASSERT_NO_FATAL_FAILURE(back());
    window->resize(1280, 800);
}
