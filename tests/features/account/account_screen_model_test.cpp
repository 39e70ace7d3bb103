// The account screen's view-models over a real registry and the fake
// server: the sign-in form, the server address, the signed-in panel and the
// delete dialog.
#include "data/account/auth_controller.h"
#include "data/books/book_repository.h"
#include "data/models/library_scope.h"
#include "data/account/base_url_notifier.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "features/account/account_screen_model.h"
#include "features/account/auth_form.h"
#include "features/account/delete_account_dialog.h"
#include "features/account/signed_in.h"
#include "providers/account_facet.h"
#include "providers/settings_facet.h"
#include "providers/sync_facet.h"
#include "support/registry_fixture.h"
#include "support/fake_account_server.h"
#include "support/fake_screen_context.h"
#include "support/replies.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::FakeProductServer;
using test::ScriptStep;
using test::runTask;
using test::settleEvents;
using test::waitUntil;

// Ignores the duration and finishes without suspending, so a sync that retries goes straight on to
// its next attempt and a test of repeated failures takes no real time.
QCoro::Task<> accountNoWait(std::chrono::milliseconds)
{
    co_return;
}

const QString kRefusedAddress = QStringLiteral("Use an HTTPS server URL without credentials, query or fragment.");
// Expected for a wrong password both in the sign-in form and in the delete dialog.
const QString kUnauthorizedText = QStringLiteral("Sign in again to continue. Your local books are safe.");

// A navigator that notes how many sync runs had been asked for when the
// screen closed itself.
class ClosingNavigator : public test::FakeNavigator {
public:
    std::function<void()> onPop;
    // The callback runs before the base class changes the depth, so it sees things as they stand
    // when the screen asks to close. With no callback set this is the plain fake.
    bool pop() override
    {
        if (onPop)
            onPop();
        return FakeNavigator::pop();
    }
};

// The context is given the addresses of the host and the navigator, so both are declared before it
// and are destroyed after it.
struct AccountContext {
    test::FakeUiHost ui;
    ClosingNavigator navigator;
    ScreenContext context;
    explicit AccountContext(ProviderRegistry *registry) : context(registry, &ui, &navigator) {}
};

class AccountScreenModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before make() builds the registry, which reads these options. The built-in origin
        // and the server base are both the fake's, so the form starts out on its default address
        // and requests go to the fake.
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
            // The retry's pauses pass at once.
            options.syncRetryWait = accountNoWait;
        };
        registry = &fixture.make();
        ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
        context = std::make_unique<AccountContext>(registry);
        // Pushed over the home page.
        context->navigator.depth = 2;
        // The steps the QML engine would take for an element, done by hand: create it, set its
        // properties, then report it complete. Nobody is signed in yet, so the screen must come up
        // with a form.
        screen = std::make_unique<AccountScreenModel>();
        screen->setContext(&context->context);
        screen->componentComplete();
        ASSERT_NE(screen->form(), nullptr);
    }

    // The screen goes first, while the context it was given still exists. Running the events
    // afterwards lets work it left in the queue finish before the registry and the server are
    // destroyed.
    void TearDown() override
    {
        screen.reset();
        settleEvents();
    }

    // Valid while signed out; with a session screen->form() is null. It looks the form up on each
    // call because a sign-out brings a new one, so don't keep the reference across a change of
    // session.
    AuthForm &form() const { return *screen->form(); }
    AuthController &auth() const { return *registry->facet<AccountFacet>().authController(); }
    // Reads the session back from the settings store, not from the controller, so it tells what
    // was kept and not just what is held in memory.
    std::optional<AuthSession> stored() { return runTask(registry->facet<SettingsFacet>().settingsStore()->session()); }

    void fill(const QString &email, const QString &password)
    {
        form().setEmail(email);
        form().setPassword(password);
    }

    // Signs in through the controller and not through the form, so the form's closing of the
    // screen plays no part. The panel has to appear from the controller's state alone.
    void signInFixture()
    {
        ASSERT_TRUE(runTask(auth().login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword())));
        ASSERT_NE(screen->signedIn(), nullptr);
    }

    QStringList snackTexts() const
    {
        QStringList out;
        for (const SnackBarRequest &snack : context->ui.snackBars)
            out.append(snack.text);
        return out;
    }

    // Destroyed in reverse order: the screen before its context, both before the registry, and the
    // server that the registry's client talks to last.
    FakeAccountServer server;
    test::RegistryFixture fixture;
    ProviderRegistry *registry = nullptr;
    std::unique_ptr<AccountContext> context;
    std::unique_ptr<AccountScreenModel> screen;
};

TEST_F(AccountScreenModelTest, TheModeSwitchKeepsBothFields)
{
    EXPECT_EQ(screen->signedIn(), nullptr);
    EXPECT_EQ(form().heading(), QStringLiteral("Sign in to sync"));
    EXPECT_EQ(form().submitText(), QStringLiteral("Sign in"));
    EXPECT_EQ(form().switchText(), QStringLiteral("New here? Create an account"));
    EXPECT_EQ(form().serverUrl(), server.origin());
    EXPECT_EQ(form().serverSubtitle(), QStringLiteral("Default: ") + server.origin());
    EXPECT_FALSE(form().serverExpanded());
    EXPECT_TRUE(form().errorText().isEmpty());

    // The password begins with a space, so the last check also shows that switching modes does not
    // trim it.
    fill(QStringLiteral("mode.switch@example.test"), QStringLiteral(" pw-Mode-Switch-4"));
    form().toggleMode();
    EXPECT_TRUE(form().registerMode());
    EXPECT_EQ(form().heading(), QStringLiteral("Create your account"));
    EXPECT_EQ(form().submitText(), QStringLiteral("Create account"));
    EXPECT_EQ(form().switchText(), QStringLiteral("Have an account? Sign in"));
    form().toggleMode();
    EXPECT_FALSE(form().registerMode());
    EXPECT_EQ(form().email(), QStringLiteral("mode.switch@example.test"));
    EXPECT_EQ(form().password(), QStringLiteral(" pw-Mode-Switch-4"));
}

TEST_F(AccountScreenModelTest, AnEmptyAddressOrPasswordSubmitsNothing)
{
    // A blank address with a usable password, then a usable address with no password. Each pair is
    // submitted in both modes, four submissions in all, and the second toggle returns the form to
    // sign-in for the next pair.
    const std::pair<const char *, const char *> cases[] = {{"  \t ", "pw-anything-99"}, {"a.reader@example.test", ""}};
    for (const auto &[email, password] : cases) {
        fill(QString::fromUtf8(email), QString::fromUtf8(password));
        runTask(form()._submit());
        form().toggleMode();
        runTask(form()._submit());
        form().toggleMode();
    }
    // Each submission was awaited to its end, so a count of zero means that nothing was sent, not
    // that a request was still on its way.
    EXPECT_EQ(server.count("/api/login.php") + server.count("/api/register.php"), 0);
    EXPECT_FALSE(form().busy());
    EXPECT_TRUE(auth().state().isSettled());
}

TEST_F(AccountScreenModelTest, WhileASignInRunsOnlyTheServerSectionStaysUsable)
{
    // The reply is held back for 400 ms, which leaves the request open while the checks below run.
    server.script("/api/login.php", ScriptStep::late(400));
    fill(FakeProductServer::fixtureEmail(), QStringLiteral("pw-wrong-guess-55"));
    // The coroutine runs up to its first wait when called, so the form is busy at once. The task
    // is kept so that its end can be awaited below.
    auto signingIn = form()._submit();
    ASSERT_TRUE(form().busy());

    // Three presses that must do nothing while busy: the mode stays, no page opens, and the single
    // login request counted at the end shows that the second submit sent none.
    form().toggleMode();
    form().openForgotPassword();
    form().submit();
    EXPECT_FALSE(form().registerMode());
    EXPECT_TRUE(context->ui.openedUrls.isEmpty());
    // "Save" still answers.
    form().setServerUrl(QStringLiteral("http://books.example.com"));
    // An address that is refused gives an answer to look for without changing the server under the
    // running sign-in.
    runTask(form()._saveServer());
    EXPECT_EQ(form().serverError(), kRefusedAddress);

    runTask(std::move(signingIn));
    EXPECT_FALSE(form().busy());
    EXPECT_EQ(server.count("/api/login.php"), 1);
}

TEST_F(AccountScreenModelTest, ASuccessfulSignInStartsASyncAndLeavesTheScreen)
{
    // The sync run must be asked for by the form, before it closes the
    // screen: count the runs when the sign-in is published and when the
    // screen closes, within the same step.
    quint64 atPublication = 0;
    // Empty until the screen closes, which keeps "never closed" apart from "closed with no runs
    // asked for".
    std::optional<quint64> atClose;
    // The state also changes without a session, for instance while the sign-in is loading, so the
    // count is taken when there is one.
    QObject::connect(&auth(), &AuthController::stateChanged, [&] {
        if (auth().session())
            atPublication = registry->facet<SyncFacet>().syncController()->runCalls();
    });
    context->navigator.onPop = [&] { atClose = registry->facet<SyncFacet>().syncController()->runCalls(); };

    fill(QStringLiteral("  ") + FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword());
    runTask(form()._submit());
    ASSERT_TRUE(atClose);
    // Exactly one more run than at publication: with 0 counted then, the close must see 1. An
    // equal count would mean that the screen closed before the form had asked for its sync.
    EXPECT_EQ(*atClose, atPublication + 1);
    EXPECT_EQ(context->navigator.depth, 1);
    ASSERT_TRUE(stored());
    // The address was typed with two leading spaces and is stored without them.
    EXPECT_EQ(stored()->email, FakeProductServer::fixtureEmail());
    EXPECT_NE(screen->signedIn(), nullptr);
}

// Registering also signs in: the panel shows the new address with no separate login by the test.
TEST_F(AccountScreenModelTest, RegistrationMakesTheAccountAndLeavesTheScreen)
{
    form().toggleMode();
    fill(QStringLiteral("fresh.reader@example.test"), QStringLiteral("pw-Fresh-Reader-20"));
    runTask(form()._submit());
    EXPECT_EQ(server.count("/api/register.php"), 1);
    EXPECT_TRUE(server.userIdOf(QStringLiteral("fresh.reader@example.test")));
    EXPECT_EQ(context->navigator.depth, 1);
    ASSERT_NE(screen->signedIn(), nullptr);
    EXPECT_EQ(screen->signedIn()->email(), QStringLiteral("fresh.reader@example.test"));
}

TEST_F(AccountScreenModelTest, AFailureShowsItsNoteAndTheFormStays)
{
    struct Case {
        const char *name;
        std::optional<Json> reply; // none: the fake's own answer
        bool registering;
        QString note;
    };
    Json fractionalUserId = test::reply("sign-in");
    // 3.7 is a number but not a whole one, so an otherwise good sign-in reply must be refused as a
    // service fault instead of being rounded to user 3 or 4.
    fractionalUserId["userId"] = 3.7;
    const Case cases[] = {
        {"wrong password", std::nullopt, false, kUnauthorizedText},
        {"taken address", std::nullopt, true, QStringLiteral("Check the details you entered and try again.")},
        {"fractional user id", fractionalUserId, false,
         QStringLiteral("The service is unavailable. Your local changes are safe; try again later.")},
    };
    for (const Case &c : cases) {
        if (c.reply)
            server.script("/api/login.php", ScriptStep::json(*c.reply));
        // The same form serves all the cases and keeps its mode, so it is switched where the case
        // differs: to registering for the second and back for the third.
        if (form().registerMode() != c.registering)
            form().toggleMode();
        // The wrong password belongs to the first case alone. The second registers an address that
        // already has an account, and the third fails by its reply, not by what was typed.
        fill(FakeProductServer::fixtureEmail(), c.reply || c.registering ? FakeProductServer::fixturePassword()
                                                                          : QStringLiteral("pw-wrong-guess-55"));
        runTask(form()._submit());
        EXPECT_EQ(form().errorText(), c.note) << c.name;
        EXPECT_FALSE(form().busy()) << c.name;
        EXPECT_EQ(context->navigator.depth, 2) << c.name;
        EXPECT_FALSE(stored()) << c.name;
        EXPECT_NE(screen->form(), nullptr) << c.name;
    }
}

TEST_F(AccountScreenModelTest, ARefusedServerAddressShowsWhyAndChangesNothing)
{
    form().setServerExpanded(true);
    // One address for each kind of refusal: a scheme other than HTTPS, a query, and text that is
    // no URL.
    for (const char *address : {"ftp://books.example.com", "https://books.example.com/?page=2", "just words"}) {
        form().setServerUrl(QString::fromUtf8(address));
        runTask(form()._saveServer());
        EXPECT_EQ(form().serverError(), kRefusedAddress) << address;
    }
    EXPECT_TRUE(context->ui.snackBars.isEmpty());
    EXPECT_EQ(registry->facet<AccountFacet>().baseUrlProvider()->holder()->value(), server.origin());
    // Neither the address in use nor the stored override may change, or a refused address could
    // come back at the next start.
    EXPECT_EQ(runTask(registry->facet<SettingsFacet>().settingsStore()->baseUrlOverride()), std::nullopt);

    form().setServerUrl(QStringLiteral("https://LocalHost:1/"));
    runTask(form()._saveServer());
    EXPECT_TRUE(form().serverError().isEmpty());
    EXPECT_TRUE(form().serverExpanded());
    ASSERT_EQ(snackTexts(), QStringList{"Server URL saved"});
    EXPECT_EQ(context->ui.snackBars.first().effectiveDurationMs(), 4000);
    EXPECT_EQ(registry->facet<AccountFacet>().baseUrlProvider()->holder()->value(), QStringLiteral("https://localhost:1"));
}

TEST_F(AccountScreenModelTest, TheWebPagesOpenOnTheBuiltInOrigin)
{
    signInFixture();
    screen->signedIn()->openAccountPage();
    runTask(auth().logout());
    // Also after another server address was saved.
    ASSERT_NE(screen->form(), nullptr);
    // This address is valid and gets saved. If the pages followed the saved server, the second URL
    // below would start with it instead of the built-in origin.
    form().setServerUrl(QStringLiteral("https://127.0.0.1:1/elsewhere"));
    runTask(form()._saveServer());
    ASSERT_TRUE(form().serverError().isEmpty());
    form().openForgotPassword();
    settleEvents();
    EXPECT_EQ(context->ui.openedUrls, (QList<QUrl>{QUrl(server.origin() + QStringLiteral("/account.php")),
                                                   QUrl(server.origin() + QStringLiteral("/recover-account.php"))}));
}

TEST_F(AccountScreenModelTest, ThePanelShowsTheAccountAndSignOutIsImmediateOffline)
{
    signInFixture();
    SignedIn *panel = screen->signedIn();
    EXPECT_EQ(screen->form(), nullptr);
    EXPECT_EQ(panel->email(), FakeProductServer::fixtureEmail());
    EXPECT_FALSE(panel->syncing());
    EXPECT_EQ(panel->syncButtonText(), QStringLiteral("Sync now"));
    EXPECT_TRUE(panel->syncError().isEmpty());

    server.script("/api/logout.php", ScriptStep::droppedBefore());
    // Not awaited, and no events run before the next checks, so the form's return cannot depend on
    // the server's reply.
    panel->signOut();
    // The form is back at once, the server not yet told.
    ASSERT_NE(screen->form(), nullptr);
    EXPECT_EQ(screen->signedIn(), nullptr);
    EXPECT_EQ(form().serverUrl(), server.origin());
    // The new form must not carry over the address of the account that was just left.
    EXPECT_TRUE(form().email().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return server.count("/api/logout.php") == 1; }));
    // The logout request was dropped, yet the stored session is gone: signing out here does not
    // wait for the server to agree.
    EXPECT_FALSE(stored());
}

TEST_F(AccountScreenModelTest, SyncNowShowsTheRunningPassThenItsResultOrItsFailure)
{
    signInFixture();
    // Signing in through the controller leaves the registry on the local library, so the account's
    // own is opened by hand. Its id is made from the server origin and the user id.
    ASSERT_TRUE(fixture.openOn(LibraryScope::account(server.origin(), FakeAccountServer::fixtureUserId()).id()));
    SignedIn *panel = screen->signedIn();
    SyncController *sync = registry->facet<SyncFacet>().syncController();
    // The pass that follows the sign-in.
    ASSERT_TRUE(waitUntil([&] { return sync->passesStarted() >= 1 && sync->state().isSettled(); }));
    EXPECT_EQ(panel->resultLine(), QStringLiteral("Last sync: 0 changes sent, 0 changes received"));

    // One copy made here, two changed on another device.
    test::addBook(*registry, QStringLiteral("The Left Hand of Darkness"));
    // With the copy added above this gives unequal totals, one to send and two to receive, so the
    // result line would show the two numbers swapped.
    server.editFromAnotherDevice(QStringLiteral("b-other-1"), {{"title", "Kindred"}});
    server.editFromAnotherDevice(QStringLiteral("b-other-2"), {{"title", "Parable of the Sower"}});
    server.script("/api/sync.php", ScriptStep::late(300));
    const quint64 passes = sync->passesStarted();
    // The reply takes 300 ms, so the running state can be seen. The earlier result line disappears
    // for that time, and the second press below must not start another pass.
    panel->syncNow();
    EXPECT_TRUE(panel->syncing());
    EXPECT_EQ(panel->syncButtonText(), QStringLiteral("Syncing…"));
    EXPECT_TRUE(panel->resultLine().isEmpty());
    panel->syncNow();
    ASSERT_TRUE(waitUntil([&] { return sync->state().isSettled(); }));
    // Two presses, one pass: the count taken before them has grown by one.
    EXPECT_EQ(sync->passesStarted(), passes + 1);
    EXPECT_FALSE(panel->syncing());
    EXPECT_EQ(panel->syncButtonText(), QStringLiteral("Sync now"));
    EXPECT_EQ(panel->resultLine(), QStringLiteral("Last sync: 1 change sent, 2 changes received"));
    EXPECT_TRUE(panel->syncError().isEmpty());

    // Refused as too many requests on every attempt.
    server.script("/api/sync.php", ScriptStep::json(test::reply("error-rate-limited"), 429), 3);
    // Three refusals are scripted because a rate-limited pass is tried again; with fewer, a later
    // attempt could succeed and no error would show. The failure also replaces the previous result
    // line.
    panel->syncNow();
    ASSERT_TRUE(waitUntil([&] { return sync->state().isSettled(); }));
    EXPECT_EQ(panel->syncError(), QStringLiteral("Too many requests. Wait a moment and try again."));
    EXPECT_TRUE(panel->resultLine().isEmpty());
}

TEST(AccountLastSyncLine, CountsChangesInTheSingularAndThePlural)
{
    // Each number picks its own singular or plural, so 1 is tried on both sides, 0 takes the
    // plural, and 1234 shows the thousands separator.
    const std::tuple<qint64, qint64, const char *> cases[] = {
        {1, 2, "Last sync: 1 change sent, 2 changes received"},
        {0, 0, "Last sync: 0 changes sent, 0 changes received"},
        {1234, 1, "Last sync: 1,234 changes sent, 1 change received"},
    };
    for (const auto &[sent, received, line] : cases)
        EXPECT_EQ(SignedIn::lastSyncLine(sent, received), QString::fromUtf8(line));
}

TEST_F(AccountScreenModelTest, AWrongPasswordKeepsTheDeleteDialogOpenWithItsText)
{
    signInFixture();
    screen->signedIn()->deleteAccount();
    auto *dialog = context->ui.openHostedDialog<DeleteAccountDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(context->ui.hostedDialogs.last().source,
              QUrl(QStringLiteral("qrc:/Veltrane/features/account/DeleteAccountDialogView.qml")));

    server.script("/api/delete.php", ScriptStep::late(200));
    dialog->setPassword(QStringLiteral("pw-wrong-guess-55"));
    // Started but not awaited: with the reply held back for 200 ms the dialog stays busy while the
    // next two presses are tried.
    auto deleting = dialog->_deleteAccount();
    EXPECT_TRUE(dialog->busy());
    // Neither another press nor Cancel does anything while it runs.
    dialog->submit();
    dialog->cancel();
    runTask(std::move(deleting));
    EXPECT_EQ(server.count("/api/delete.php"), 1);
    // The same dialog object is still open, so the Cancel pressed during the request was ignored
    // and not merely delayed.
    EXPECT_EQ(context->ui.openHostedDialog<DeleteAccountDialog>(), dialog);
    EXPECT_FALSE(dialog->busy());
    EXPECT_EQ(dialog->errorText(), kUnauthorizedText);
    EXPECT_EQ(dialog->password(), QStringLiteral("pw-wrong-guess-55"));
    // The server's refusal concerns the password typed here, not the session, so it must not sign
    // the user out.
    EXPECT_TRUE(auth().session());

    // Cancel: closed, no deletion, no snack bar.
    dialog->cancel();
    settleEvents();
    EXPECT_EQ(context->ui.openHostedDialog<DeleteAccountDialog>(), nullptr);
    EXPECT_TRUE(context->ui.snackBars.isEmpty());
    EXPECT_TRUE(auth().session());
}

TEST_F(AccountScreenModelTest, ADeletionClosesTheDialogWithASnackBarAndShowsTheForm)
{
    signInFixture();
    screen->signedIn()->deleteAccount();
    auto *dialog = context->ui.openHostedDialog<DeleteAccountDialog>();
    ASSERT_NE(dialog, nullptr);
    dialog->setPassword(FakeProductServer::fixturePassword());
    // Awaited to its end, and the events are run before the dialog is looked for, since its
    // closing may still be queued.
    runTask(dialog->_deleteAccount());
    settleEvents();
    EXPECT_EQ(context->ui.openHostedDialog<DeleteAccountDialog>(), nullptr);
    ASSERT_EQ(snackTexts(), QStringList{"Your account and synced data were deleted"});
    EXPECT_EQ(context->ui.snackBars.first().effectiveDurationMs(), 4000);
    EXPECT_NE(screen->form(), nullptr);
    EXPECT_FALSE(stored());
}

// The server deleted the account and keeping its library listed here failed:
// the dialog closes as deleted (asking again would be refused) and its
// confirmation says what did not happen.
TEST_F(AccountScreenModelTest, ADeletionWhoseLocalCleanUpFailsClosesAndSaysSo)
{
    // A controller of the test's own, using the registry's account service and so the same fake
    // server, but with a local clean-up step that fails.
    AuthController own([this] { return registry->facet<AccountFacet>().authServiceProvider()->value(); },
                       [](LibraryScope) -> QCoro::Task<void> {
                           // The co_return after the throw is never reached but makes the lambda a
                           // coroutine. The error then travels in the returned task and surfaces
                           // where the controller awaits it, not at the call.
                           throw FileSystemError(QStringLiteral("The file recovery.json could not be written."));
                           co_return;
                       });
    ASSERT_TRUE(runTask(own.login(FakeProductServer::fixtureEmail(), FakeProductServer::fixturePassword())));
    // Built directly on that controller, because a dialog opened from the screen would use the
    // registry's.
    DeleteAccountDialog dialog(&own);
    dialog.setPassword(FakeProductServer::fixturePassword());
    runTask(dialog._deleteAccount());

    // The failed clean-up does not undo the deletion: the dialog counts as deleted, and the
    // problem goes into the notice instead of the error text, which would invite another try.
    EXPECT_TRUE(dialog.deleted());
    EXPECT_EQ(dialog.errorText(), QString());
    // A fixed sentence followed by the message of the error thrown above, so the user sees which
    // file was concerned.
    EXPECT_EQ(dialog.deletedNotice(),
              QStringLiteral("Your account and synced data were deleted, but this device could not keep the account's "
                             "library listed with the recovered libraries. The file recovery.json could not be "
                             "written."));
    // Both ends agree that the account is gone: no session in the controller and no such user at
    // the server.
    EXPECT_FALSE(own.session());
    EXPECT_FALSE(server.userIdOf(FakeProductServer::fixtureEmail()));
}

} // namespace
} // namespace veltrane
