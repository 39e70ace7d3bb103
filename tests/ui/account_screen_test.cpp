// The account screen of the real application under Xvfb against the fake
// server, tried as a new user would: a failed sign-in with its note, the
// server section, registration (the screen closes and the view is built anew
// on the account's library), the signed-in panel, and the delete dialog with
// a wrong password and then the right one; pictures at three widths in both
// themes.
#include "data/account/auth_controller.h"
#include "data/books/book_repository.h"
#include "data/sync/sync_controller.h"
#include "data/models/library_scope.h"
#include "data/settings/settings_store.h"
#include "features/account/account_screen_model.h"
#include "features/account/auth_form.h"
#include "features/account/delete_account_dialog.h"
#include "features/account/signed_in.h"
#include "features/shell/home_shell_model.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/settings_facet.h"
#include "providers/sync_facet.h"
#include "support/async.h"
#include "support/fake_account_server.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/ui/accessibility_probe.h"
#include "support/ui/app_window.h"
#include "theme/app_theme.h"
#include "support/ui/quick_items.h"

#include <gtest/gtest.h>

using namespace veltrane;
using veltrane::test::FakeAccountServer;
using veltrane::test::FakeProductServer;
using veltrane::test::itemText;
using veltrane::test::scrollIntoView;
using veltrane::test::settleWindow;
using veltrane::test::visibleItem;
using veltrane::test::waitUntil;

using veltrane::test::clickInView;

namespace {

// A secret field's text as the bus reads it: its mask character, once per
// character typed.
QString maskOf(QQuickItem *field, qsizetype length)
{
    return field ? field->property("passwordCharacter").toString().left(1).repeated(length) : QString();
}


const QString kNewEmail = QStringLiteral("first.steps@example.test");
const QString kNewPassword = QStringLiteral("pw-First-Steps-314");

class AccountScreenUi : public ::testing::Test, protected test::SignedOutAppWindow {
protected:
    void SetUp() override
    {
        AppTheme::loadFonts();
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = server.origin();
            options.serverBase = server.origin();
        };
        ASSERT_TRUE(openWindow({.size = {1280, 900}, .library = QStringLiteral("local-v1")}));
    }

    AccountScreenModel *account() const { return screenOf<AccountScreenModel>(QStringLiteral("account-screen")); }

    void openAccount()
    {
        ASSERT_NE(homeShell(), nullptr);
        homeShell()->context()->push(QStringLiteral("/account"));
        ASSERT_TRUE(waitUntil([&] { return account() != nullptr; }));
        settleWindow(window, std::chrono::milliseconds(100));
    }

    // Brings the item into view and clicks its middle, from the event loop
    // as a user's click comes.
    void click(QQuickItem *target)
    {
        ASSERT_NO_FATAL_FAILURE(clickInView(window, item(QStringLiteral("account-list")), target, 40));
    }

    // Types into a field as a user does: click, select all, type.
    void type(const QString &field, const QString &text)
    {
        QQuickItem *target = item(field);
        ASSERT_NE(target, nullptr) << field.toStdString();
        click(target);
        ASSERT_TRUE(waitUntil([&] { return target->hasActiveFocus(); })) << field.toStdString();
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        typeKeys(text);
        settleWindow(window, std::chrono::milliseconds(50));
    }

    // The present screen at 1280, 700 and 420 wide in both themes; ends
    // 1280 wide in the light theme, which the pictures after it are named for.
    void shootAll(const QString &name)
    {
        for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
            useTheme(mode);
            for (int width : {1280, 700, 420}) {
                window->resize(width, 900);
                shoot(QStringLiteral("%1-%2-%3")
                          .arg(name, QString::number(width),
                               mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light")));
            }
        }
        window->resize(1280, 900);
        settleWindow(window, std::chrono::milliseconds(100));
    }

    FakeAccountServer server;
};

} // namespace

TEST_F(AccountScreenUi, SignInFailsWithANoteThenANewAccountIsMadeAndDeleted)
{
    ASSERT_NO_FATAL_FAILURE(openAccount());
    EXPECT_EQ(itemText(item(QStringLiteral("page-title"))), QStringLiteral("Account & sync"));
    EXPECT_EQ(itemText(item(QStringLiteral("account-heading"))), QStringLiteral("Sign in to sync"));
    EXPECT_EQ(item(QStringLiteral("account-server-url")), nullptr);
    // A screen reader hears what the password field is for (Qt Quick gives
    // a password field no name, so its label is its description).
    QQuickItem *password = item(QStringLiteral("account-password"));
    EXPECT_TRUE(test::AccessibilityProbe::passwordEdit(password));
    EXPECT_EQ((test::AccessibilityProbe::name(password) + test::AccessibilityProbe::description(password)).toStdString(),
              "Password");

    // A wrong password: the note, and the form stays.
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("account-email"), FakeProductServer::fixtureEmail()));
    test::AccessibilityProbe::recordTextEvents(true);
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("account-password"), QStringLiteral("pw-wrong-guess-55")));
    // What was typed never reaches the accessibility bus, as a value, as
    // text or in an edit event: only its length, as mask characters.
    EXPECT_EQ(test::AccessibilityProbe::exposedText(item(QStringLiteral("account-password"))),
              maskOf(item(QStringLiteral("account-password")), 17));
    EXPECT_FALSE(test::AccessibilityProbe::textEventsSent().join(u'|').contains(QStringLiteral("wrong-guess")));
    test::AccessibilityProbe::recordTextEvents(false);
    EXPECT_EQ(account()->form()->email(), FakeProductServer::fixtureEmail());
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("account-submit"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("account-error")) != nullptr; }));
    EXPECT_EQ(itemText(item(QStringLiteral("account-error"))),
              QStringLiteral("Sign in again to continue. Your local books are safe."));
    EXPECT_EQ(server.count("/api/login.php"), 1);
    EXPECT_TRUE(item(QStringLiteral("account-submit"))->isEnabled());

    // The server section, opened, with a refused address.
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("account-server-row"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("account-server-url")) != nullptr; }));
    EXPECT_EQ(itemText(item(QStringLiteral("account-server-url"))), server.origin());
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("account-server-url"), QStringLiteral("http://127.0.0.1:1")));
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("account-server-save"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("account-server-error")) != nullptr; }));
    EXPECT_EQ(itemText(item(QStringLiteral("account-server-error"))),
              QStringLiteral("Use an HTTPS server URL without credentials, query or fragment."));
    item(QStringLiteral("account-list"))->setProperty("contentY", 0);
    shootAll(QStringLiteral("account-sign-in-error"));

    // Registration: the typed fields stay across the switch; a new address.
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("account-switch-mode"))));
    ASSERT_TRUE(waitUntil(
        [&] { return itemText(item(QStringLiteral("account-heading"))) == QStringLiteral("Create your account"); }));
    EXPECT_EQ(itemText(item(QStringLiteral("account-email"))), FakeProductServer::fixtureEmail());
    EXPECT_EQ(itemText(item(QStringLiteral("account-password"))), QStringLiteral("pw-wrong-guess-55"));
    EXPECT_EQ(itemText(item(QStringLiteral("account-submit"))), QStringLiteral("Create account"));
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("account-email"), kNewEmail));
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("account-password"), kNewPassword));
    item(QStringLiteral("account-list"))->setProperty("contentY", 0);
    shoot(QStringLiteral("account-register-1280-light"));
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("account-submit"))));

    // The screen closes; the view is built anew on the account's library.
    const std::optional<qint64> userId = [&] {
        waitUntil([&] { return server.userIdOf(kNewEmail).has_value(); });
        return server.userIdOf(kNewEmail);
    }();
    ASSERT_TRUE(userId);
    const QString accountLibrary = LibraryScope::account(server.origin(), *userId).id();
    ASSERT_TRUE(waitUntil([&] { return libraryShown() == accountLibrary; }));
    ASSERT_TRUE(waitUntil([&] { return homeShell() != nullptr && account() == nullptr; }));

    // The first pass of the new account ran by itself.
    ASSERT_TRUE(waitUntil([&] { return registry->facet<SyncFacet>().syncController()->state().hasValue()
                                       && registry->facet<SyncFacet>().syncController()->state().value().has_value(); }));

    // The signed-in panel, with the result of "Sync now" after a copy was
    // added here and two were changed on another device.
    ASSERT_NO_FATAL_FAILURE(openAccount());
    ASSERT_NE(account()->signedIn(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("account-signed-in-row")) != nullptr; }));
    EXPECT_EQ(item(QStringLiteral("account-signed-in-row"))->property("title").toString(), kNewEmail);
    EXPECT_EQ(itemText(item(QStringLiteral("account-sync-result"))),
              QStringLiteral("Last sync: 0 changes sent, 0 changes received"));
    test::addBook(*registry, QStringLiteral("The Dispossessed"));
    const QString token = server.tokensOf(kNewEmail).first();
    server.editFromAnotherDevice(QStringLiteral("b-elsewhere-1"), {{"title", "Kindred"}}, token);
    server.editFromAnotherDevice(QStringLiteral("b-elsewhere-2"), {{"title", "Dawn"}}, token);
    server.script("/api/sync.php", test::ScriptStep::late(600));
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("account-sync-now"))));
    ASSERT_TRUE(waitUntil([&] { return itemText(item(QStringLiteral("account-sync-now"))) == QStringLiteral("Syncing…"); }));
    EXPECT_FALSE(item(QStringLiteral("account-sync-now"))->isEnabled());
    EXPECT_NE(item(QStringLiteral("account-sync-progress")), nullptr);
    shoot(QStringLiteral("account-syncing-1280-light"));
    ASSERT_TRUE(waitUntil([&] {
        return itemText(item(QStringLiteral("account-sync-result")))
               == QStringLiteral("Last sync: 1 change sent, 2 changes received");
    }));
    EXPECT_EQ(itemText(item(QStringLiteral("account-sync-now"))), QStringLiteral("Sync now"));
    shootAll(QStringLiteral("account-signed-in"));

    // The delete dialog: a wrong password keeps it open with its text.
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("account-delete"))));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("delete-account-password")) != nullptr; }));
    EXPECT_EQ(itemText(item(QStringLiteral("delete-account-title"))), QStringLiteral("Delete account?"));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("delete-account-password"))->hasActiveFocus(); }));
    for (QChar c : QStringLiteral("pw-wrong-guess-55"))
        QTest::keyClick(window, c.toLatin1());
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("delete-account-error")) != nullptr; }));
    EXPECT_EQ(itemText(item(QStringLiteral("delete-account-error"))),
              QStringLiteral("Sign in again to continue. Your local books are safe."));
    EXPECT_NE(item(QStringLiteral("delete-account-password")), nullptr);
    shootAll(QStringLiteral("account-delete-dialog"));

    // The right password: the dialog closes and the view is built anew on
    // the local library; its message passes to the new view.
    ASSERT_NO_FATAL_FAILURE(type(QStringLiteral("delete-account-password"), kNewPassword));
    EXPECT_TRUE(test::AccessibilityProbe::passwordEdit(item(QStringLiteral("delete-account-password"))));
    EXPECT_EQ(test::AccessibilityProbe::exposedText(item(QStringLiteral("delete-account-password"))),
              maskOf(item(QStringLiteral("delete-account-password")), kNewPassword.size()));
    ASSERT_NO_FATAL_FAILURE(click(item(QStringLiteral("delete-account-confirm"))));
    ASSERT_TRUE(waitUntil([&] { return libraryShown() == QStringLiteral("local-v1"); }));
    EXPECT_FALSE(server.userIdOf(kNewEmail));
    EXPECT_FALSE(test::runTask(registry->facet<SettingsFacet>().settingsStore()->session()));
    ASSERT_TRUE(waitUntil([&] { return homeShell() != nullptr && item(QStringLiteral("delete-account-password")) == nullptr; }));
    // Its library stays, listed as a recovered library.
    ASSERT_NO_FATAL_FAILURE(homeShell()->context()->push(QStringLiteral("/settings")));
    ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("settings-library-1")) != nullptr; }));
    EXPECT_EQ(item(QStringLiteral("settings-library-1"))->property("title").toString(),
              QStringLiteral("Recovered library"));
    // The screen's own reads end before the window goes.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *s = item(QStringLiteral("settings-scan-sounds-switch"));
        return s && s->isEnabled();
    }));
}
