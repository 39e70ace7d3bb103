// The series screen in the real application under Xvfb, tried as a new
// reader would: the empty screen, then signed in to an account holding
// volumes 1, 2 and 4 of a series, one of them without its series until the
// back-fill finds it; the gap "Not owned #3" and its end when volume 3 is
// scanned; watching the series, a restart that finds the bell ringing, and
// a bell tapped in the local library. Pictures at three widths in both
// themes of the empty screen, the back-fill running, the cards with their
// gaps and a watched bell.
#include "data/account/auth_controller.h"
#include "data/models/library_scope.h"
#include "features/series/series_screen_model.h"
#include "providers/account_facet.h"
#include "providers/books_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_account_server.h"
#include "support/fake_lookup_server.h"
#include "support/temp_dir.h"
#include "support/ui/accessibility_audit.h"
#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::itemText;
using test::visibleItem;
using test::visibleItems;
using test::waitUntil;

const QString kSaga = QStringLiteral("Harbour Saga");
const QString kThirdIsbn = QStringLiteral("9780000000033");
const QString kFourthIsbn = QStringLiteral("9780000000040");

// A volume of the saga as Google describes it, its series in seriesInfo.
Json volumeOf(const QString &isbn, const QString &title, int number)
{
    return test::FakeLookupServer::volume(
        isbn, title, Json::object(),
        {{"seriesInfo", {{"shortSeriesBookTitle", toStd(kSaga)}, {"bookDisplayNumber", std::to_string(number)}}}});
}

class SeriesScreenUi : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        lookup.googleItems(kFourthIsbn, {volumeOf(kFourthIsbn, QStringLiteral("Far Harbour"), 4)});
        lookup.googleItems(kThirdIsbn, {volumeOf(kThirdIsbn, QStringLiteral("The Lighthouse"), 3)});
        server.editFromAnotherDevice(QStringLiteral("hs-1"),
                                     {{"title", "The Harbour Road"}, {"series", toStd(kSaga)}, {"seriesIndex", 1}});
        server.editFromAnotherDevice(QStringLiteral("hs-2"),
                                     {{"title", "Tides"}, {"series", toStd(kSaga)}, {"seriesIndex", 2}});
        server.editFromAnotherDevice(QStringLiteral("hs-4"), {{"title", "Far Harbour"}, {"isbn", toStd(kFourthIsbn)}});
    }
    void TearDown() override { stop(); }

    // The application on the test's documents folder and settings, as a
    // start of the program finds them.
    void start(bool signedOut)
    {
        app = std::make_unique<test::SignedOutAppWindow>();
        app->signedOut = signedOut;
        app->fixture.secure = secure;
        app->fixture.configure = [this](ProviderRegistry::Options &options) {
            options.documentsDirectory = [path = docs.path()] { return path; };
            options.httpClient = [this] { return lookup.newClientTrustingAlso(server.https()); };
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
            // The back-fill is held open for pictures: longer than they take.
            options.lookup = lookup.settings(std::chrono::seconds(60));
        };
        ASSERT_TRUE(app->openWindow({.timeout = std::chrono::seconds(60)}));
    }
    void stop()
    {
        if (!app)
            return;
        app->closeOpenPopup();
        app.reset();
        test::settleEvents();
    }

    QQuickWindow *window() const { return app->window; }
    QQuickItem *item(const QString &name) const { return visibleItem(window(), name); }
    SeriesScreenModel *screen() const { return app->screenOf<SeriesScreenModel>(QStringLiteral("series-screen")); }
    QString accountLibrary() const
    {
        return LibraryScope::account(LibraryScope::normalizeApiBase(server.origin()),
                                     test::FakeAccountServer::fixtureUserId())
            .id();
    }

    void openSeries()
    {
        app->homeShell()->context()->push(QStringLiteral("/series"));
        ASSERT_TRUE(waitUntil([&] { return screen() != nullptr; }));
    }
    void back()
    {
        ASSERT_NO_FATAL_FAILURE(app->clickCentre(item(QStringLiteral("page-back"))));
        ASSERT_TRUE(waitUntil([&] { return screen() == nullptr && app->homeShell() != nullptr; }));
    }
    QStringList gapTexts() const
    {
        QStringList out;
        for (QQuickItem *pill : visibleItems(window(), QStringLiteral("series-gap")))
            out.append(pill->property("label").toString());
        return out;
    }
    QStringList tileTexts() const
    {
        QStringList out;
        for (QQuickItem *label : visibleItems(window(), QStringLiteral("series-tile-label")))
            out.append(itemText(label));
        return out;
    }
    QQuickItem *bell() const
    {
        QQuickItem *card = item(QStringLiteral("series-card"));
        return card ? visibleItem(card, QStringLiteral("section-card-trailing")) : nullptr;
    }
    QString bellLabel() const { return bell() ? bell()->property("label").toString() : QString(); }

    // What a keyboard-wedge scanner sends: the digits and Enter.
    void scan(const QString &digits)
    {
        auto post = [this](int key, const QString &text) {
            QCoreApplication::postEvent(window(), new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
            QCoreApplication::postEvent(window(), new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
        };
        for (QChar c : digits)
            post(Qt::Key_0 + c.digitValue(), QString(c));
        post(Qt::Key_Return, QStringLiteral("\r"));
    }

    void shootAll(const QString &prefix) { app->shootEveryLook(prefix); }

    test::TempDir docs;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    test::FakeAccountServer server;
    test::FakeLookupServer lookup;
    std::unique_ptr<test::SignedOutAppWindow> app;
};

} // namespace

TEST_F(SeriesScreenUi, ANewReaderFindsTheGapsFillsOneAndWatchesTheSeries)
{
    ASSERT_NO_FATAL_FAILURE(start(true));

    // Nothing with a series yet.
    ASSERT_NO_FATAL_FAILURE(openSeries());
    // The back-fill ran after the first frame and found nothing to fill.
    ASSERT_TRUE(waitUntil([&] {
        return item(QStringLiteral("series-empty")) != nullptr
               && screen()->statusMessage() == QStringLiteral("Your series are up to date.");
    }));
    EXPECT_EQ(itemText(item(QStringLiteral("page-eyebrow"))), QStringLiteral("SERIES WATCH"));
    EXPECT_EQ(itemText(item(QStringLiteral("page-title"))), QStringLiteral("Your place in the story"));
    EXPECT_EQ(itemText(visibleItem(item(QStringLiteral("series-empty")), QStringLiteral("designed-empty-title"))),
              QStringLiteral("Looking for your series"));
    EXPECT_NE(item(QStringLiteral("designed-empty-action")), nullptr);
    shootAll(QStringLiteral("series-empty"));
    // A copy of a series in the local library, for later.
    ManualBookEntry local;
    local.series = QStringLiteral("Earthsea");
    local.seriesIndex = 1;
    test::addBook(*app->registry, QStringLiteral("A Wizard of Earthsea"), BookList::library, local);
    ASSERT_NO_FATAL_FAILURE(back());

    // Signed in: the view is built anew on the account's library, whose
    // first sync brings three copies.
    ASSERT_TRUE(test::runTask(app->registry->facet<AccountFacet>().authController()->login(test::FakeProductServer::fixtureEmail(),
                                                                      test::FakeProductServer::fixturePassword())));
    ASSERT_TRUE(waitUntil([&] { return app->libraryShown() == accountLibrary() && app->homeShell() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] {
        return test::runTask(app->registry->facet<BooksFacet>().bookRepository()->getAll()).size() == 3;
    }));

    // The back-fill runs after the first frame; the fourth volume's series
    // comes from the lookup.
    lookup.holdGoogle();
    ASSERT_NO_FATAL_FAILURE(openSeries());
    ASSERT_TRUE(waitUntil([&] { return screen()->enriching() && item(QStringLiteral("series-card")) != nullptr; }));
    EXPECT_NE(item(QStringLiteral("series-progress")), nullptr);
    EXPECT_NE(item(QStringLiteral("series-refresh-progress")), nullptr);
    EXPECT_FALSE(item(QStringLiteral("series-refresh"))->isEnabled());
    EXPECT_EQ(tileTexts(), (QStringList{"#1 · Owned", "#2 · Owned"}));
    shootAll(QStringLiteral("series-backfill"));
    lookup.releaseGoogle();
    ASSERT_TRUE(waitUntil([&] { return !screen()->enriching(); }));
    ASSERT_TRUE(waitUntil([&] { return gapTexts() == QStringList{"Not owned #3"}; }))
        << gapTexts().join(u'|').toStdString() << " / " << tileTexts().join(u'|').toStdString() << " / "
        << screen()->statusMessage().toStdString() << " asked " << lookup.googleRequests(kFourthIsbn) << "/" << lookup.requests();
    EXPECT_EQ(tileTexts(), (QStringList{"#1 · Owned", "#2 · Owned", "#4 · Owned"}));
    EXPECT_EQ(itemText(item(QStringLiteral("series-status"))), QStringLiteral("Updated 1 book with series metadata."));
    EXPECT_EQ(itemText(visibleItem(item(QStringLiteral("series-card")), QStringLiteral("section-card-subtitle"))),
              QStringLiteral("3 books · 3 owned"));
    EXPECT_EQ(bellLabel(), QStringLiteral("Watch series"));
    // Subtitles and the status reach a screen reader; each bell is named
    // after its series.
    EXPECT_EQ(test::AccessibilityProbe::name(bell()).toStdString(), "Watch " + kSaga.toStdString());
    EXPECT_TRUE(test::noAccessibilityGaps(window()));
    shootAll(QStringLiteral("series-cards"));

    // Volume 3 scanned: the gap goes.
    screen()->context()->push(QStringLiteral("/scan"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("scan-screen")) != nullptr; }));
    test::settleWindow(window());
    scan(kThirdIsbn);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("add-sheet-body")) != nullptr; }));
    test::settleWindow(window(), std::chrono::milliseconds(400));
    ASSERT_NO_FATAL_FAILURE(app->clickCentre(item(QStringLiteral("add-sheet-add"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("add-sheet-body")) == nullptr; }));
    ASSERT_NO_FATAL_FAILURE(app->clickCentre(item(QStringLiteral("page-back"))));
    ASSERT_TRUE(waitUntil([&] { return screen() != nullptr && tileTexts().size() == 4; }));
    EXPECT_EQ(gapTexts(), QStringList());
    EXPECT_EQ(tileTexts(), (QStringList{"#1 · Owned", "#2 · Owned", "#3 · Owned", "#4 · Owned"}));

    // Watched.
    ASSERT_NO_FATAL_FAILURE(app->clickCentre(bell()));
    ASSERT_TRUE(waitUntil([&] { return bellLabel() == QStringLiteral("Stop watching series"); }));
    EXPECT_EQ(server.watchedSeries(), QStringList{kSaga});
    shootAll(QStringLiteral("series-watched"));

    // A restart finds the bell ringing.
    stop();
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_TRUE(waitUntil([&] { return app->libraryShown() == accountLibrary(); }));
    ASSERT_NO_FATAL_FAILURE(openSeries());
    ASSERT_TRUE(waitUntil([&] { return bellLabel() == QStringLiteral("Stop watching series"); }));

    // In the local library the bell cannot watch: the general service text,
    // and the bell stays as it was.
    ASSERT_NO_FATAL_FAILURE(back());
    app->registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(waitUntil([&] { return app->libraryShown() == QStringLiteral("local-v1") && app->homeShell() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(openSeries());
    ASSERT_TRUE(waitUntil([&] { return bellLabel() == QStringLiteral("Watch series"); }));
    const int sent = server.count("/api/series-watch.php");
    ASSERT_NO_FATAL_FAILURE(app->clickCentre(bell()));
    ASSERT_TRUE(waitUntil([&] {
        return itemText(item(QStringLiteral("snack-bar-text")))
               == QStringLiteral("The service is unavailable. Your local changes are safe; try again later.");
    }));
    EXPECT_EQ(bellLabel(), QStringLiteral("Watch series"));
    EXPECT_EQ(server.count("/api/series-watch.php"), sent);
}

} // namespace veltrane
