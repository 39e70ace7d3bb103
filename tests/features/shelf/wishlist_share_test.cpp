// The shelf screen's "Share wishlist" against the fake server.
#include "features/shelf/shelf_screen_model.h"

#include "data/graph/provider_entries.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "providers/library_facet.h"
#include "providers/startup_chain.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "support/fake_screen_context.h"
#include "support/replies.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::FakeProductServer;
using test::HttpReply;
using test::runTask;
using test::settleEvents;
using test::waitUntil;

// Expected where a failure has no text of its own: a reply without a usable url, or a share sheet
// that fails.
const QString kFallbackText =
    QStringLiteral("Could not finish this action. Your existing books are safe. Try again or contact support.");

class WishlistShareTest : public ::testing::Test {
protected:
    // The hook has to be in place before start() makes the registry, since it points the
    // registry's HTTP client and built-in origin at the fake server.
    void SetUp() override
    {
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
        };
    }

    // Each test calls this first, because context and screen are null until then. The session is
    // stored before the registry is made, so that the registry starts up signed in. A failed
    // ASSERT in here ends only this helper, not the calling test.
    void start(bool signedIn)
    {
        if (signedIn) {
            runTask(SettingsStore(fixture.secure)
                        .saveSession(server.origin(), FakeProductServer::fixtureEmail(),
                                     FakeProductServer::fixtureToken(), 42));
        }
        fixture.make();
        // Signed in, the account's own library opens.
        if (signedIn) {
            ASSERT_TRUE(fixture.openOn(accountLibrary().id()));
        }
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        screen = std::make_unique<ShelfScreenModel>();
        screen->setContext(&context->context);
        screen->setListName(QStringLiteral("wishlist"));
    }

    // Shares and waits for a snack bar or the share sheet.
    void share()
    {
        // The wait ends at the first sign of an outcome. Settling afterwards lets a second one
        // arrive too, so a test that expects no snack bar or no share would notice it.
        screen->shareWishlist(origin);
        ASSERT_TRUE(waitUntil([&] { return !ui().snackBars.isEmpty() || !ui().shares.isEmpty(); }));
        settleEvents();
    }

    // The id 42 matches the one start() saves with the session; with another number this would
    // name a different library.
    LibraryScope accountLibrary() const { return LibraryScope::account(server.origin(), 42); }

    test::FakeUiHost &ui() { return context->ui; }
    QString snackBar() const { return context->ui.snackBars.isEmpty() ? QString() : context->ui.snackBars.last().text; }

    // Members are destroyed in reverse order, so the screen goes before its context, and both go
    // before the registry and the server they use.
    FakeProductServer server;
    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    std::unique_ptr<ShelfScreenModel> screen;
    const QRectF origin{10, 20, 300, 400};
};

TEST_F(WishlistShareTest, SignedOutItSaysSoAndSendsNothing)
{
    start(false);
    share();
    EXPECT_EQ(snackBar(), QStringLiteral("Sign in (Account) to share your wishlist"));
    EXPECT_TRUE(ui().shares.isEmpty());
    EXPECT_EQ(server.count("/api/share.php"), 0);
}

TEST_F(WishlistShareTest, FromAnotherLibraryTheAccountsListIsNotShared)
{
    // The route would answer with a good reply, so the count of 0 below means that the request was
    // held back, not that it failed.
    server.route("/api/share.php", HttpReply::json(test::replyBody("wishlist-share")));
    start(true);
    // The account stays signed in; only the selected library changes. That separates this refusal
    // from the signed-out one, which has a different text.
    fixture.registry->facet<LibraryFacet>().librarySelection()->set(LibraryScope::local());
    ASSERT_TRUE(fixture.openOn(LibraryScope::local().id()));
    share();
    EXPECT_EQ(snackBar(), QStringLiteral("Select your account library for this action."));
    EXPECT_TRUE(ui().shares.isEmpty());
    EXPECT_EQ(server.count("/api/share.php"), 0);
}

TEST_F(WishlistShareTest, TheServersLinkGoesToTheShareSheet)
{
    server.route("/api/share.php", HttpReply::json(test::replyBody("wishlist-share")));
    start(true);
    share();
    ASSERT_EQ(ui().shares.size(), 1);
    EXPECT_EQ(ui().shares[0].text, QStringLiteral("Check out my wishlist on Veltrane: https://example.test/w/abc"));
    EXPECT_EQ(ui().shares[0].subject, QStringLiteral("Velt wishlist"));
    EXPECT_EQ(ui().shares[0].origin, origin);
    EXPECT_TRUE(ui().snackBars.isEmpty());
    // The request is the stored token alone.
    ASSERT_EQ(server.count("/api/share.php"), 1);
    // Compares the whole body, so an extra field in the request fails as well.
    EXPECT_EQ(FakeProductServer::bodyOf(server.requests("/api/share.php").first()),
              Json({{"token", toStd(FakeProductServer::fixtureToken())}}));
}

TEST_F(WishlistShareTest, FailuresShowTheirUserText)
{
    // The first two replies succeed as HTTP but lack a text under "url": one names it "link", the
    // other holds the number 5. The 500 reply carries the error "down", yet the user sees a fixed
    // sentence instead. The last case gets a good reply and fails only at the share sheet.
    const struct {
        const char *name;
        HttpReply reply;
        std::optional<QString> shareFailure;
        QString expected;
    } cases[] = {
        {"no-url", HttpReply::json(R"({"link": "https://example.test/w/abc"})"), std::nullopt, kFallbackText},
        {"url-not-text", HttpReply::json(R"({"url": 5})"), std::nullopt, kFallbackText},
        {"server-error", HttpReply::json(R"({"error": "down"})", 500), std::nullopt,
         QStringLiteral("The service is unavailable. Your local changes are safe; try again later.")},
        {"share-sheet", HttpReply::json(test::replyBody("wishlist-share")),
         QStringLiteral("no share sheet"), kFallbackText},
    };
    start(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One screen and one UI serve all the cases. A snack bar left from the case before would
        // end the wait at once, and with the same fallback text the check could pass before the
        // new reply came.
        ui().snackBars.clear();
        ui().shares.clear();
        // Assigned in each case, so that an empty value also clears a failure set earlier.
        ui().shareFailure = c.shareFailure;
        server.route("/api/share.php", c.reply);
        screen->shareWishlist(origin);
        ASSERT_TRUE(waitUntil([&] { return !ui().snackBars.isEmpty(); }));
        EXPECT_EQ(snackBar(), c.expected);
    }
}

TEST_F(WishlistShareTest, AScreenGoneBeforeTheReplyShowsNothing)
{
    server.route("/api/share.php", HttpReply::json(test::replyBody("wishlist-share")));
    // The hold comes before the request, and the wait below for a held count of 1 proves that the
    // request is under way when the screen is destroyed.
    server.https().hold("/api/share.php");
    start(true);
    screen->shareWishlist(origin);
    ASSERT_TRUE(waitUntil([&] { return server.https().heldCount("/api/share.php") == 1; }));
    screen.reset();
    server.https().release("/api/share.php");
    // Nothing should happen here, so there is no condition to wait for; the events simply get time
    // to run.
    settleEvents(200);
    EXPECT_TRUE(ui().shares.isEmpty());
    EXPECT_TRUE(ui().snackBars.isEmpty());
}

} // namespace
} // namespace veltrane
