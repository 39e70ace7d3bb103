/*
 * Drives the settings screen model and the scan preference switches over a real registry, with a
 * fake screen context and an in-memory secure store. start() does the shared setup: it lets the
 * sign-in state settle, opens a library, builds the screen and waits for the list of libraries.
 * Whatever must be there from the beginning, such as recovered folders, a haptics device or
 * another secure store, is put in place before start(). Tests then call the model's actions and
 * compare what the model shows with what the registry's facets and the secure store hold.
 */
#include "app/router.h"
#include "data/account/auth_controller.h"
#include "data/db/app_database.h"
#include "data/graph/task_entry.h"
#include "features/settings/cover_cleanup_tile_model.h"
#include "features/settings/scan_preferences_model.h"
#include "features/settings/settings_screen_model.h"
#include "platform/scan_feedback_platform.h"
#include "platform/secure_store.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/theme_facet.h"
#include "support/registry_fixture.h"
#include "screen/screen_context.h"
#include "support/async.h"
#include "support/fake_screen_context.h"
#include "support/legacy_fixture.h"
#include "support/ui/feature_routes.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::settleEvents;
using veltrane::test::waitUntil;

namespace {

// 64 characters, a folder name the listing accepts for a recovered library, as it does
// recovered-v1.
const QString kDigest = QStringLiteral("ab").repeated(32);
const QString kApiBase = QStringLiteral("https://books.example.com/api");

QString accountId(qint64 userId)
{
    // The id is made from the server address and the user, so signIn() has to use the same
    // kApiBase for accountId(42) to match the account row.
    return LibraryScope::account(kApiBase, userId).id();
}

// A settings screen over a real registry on a temporary documents folder.
class SettingsScreenModelTest : public ::testing::Test {
protected:
    // Recovered libraries are folders with a recovery record.
    void addRecovered(const QString &id) const
    {
        test::writeBytes(docs(QStringLiteral("libraries/%1/recovery.json").arg(id)),
                         R"({"version":1,"completedAt":"2026-01-01T00:00:00Z"})");
    }

    void start(const QString &openOn = QStringLiteral("local-v1"))
    {
        fixture.make();
        ASSERT_TRUE(waitUntil([&] { return auth().state().isSettled(); }));
        ASSERT_TRUE(fixture.openOn(openOn));
        context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
        screen = std::make_unique<SettingsScreenModel>();
        screen->setContext(&context->context);
        // Called by hand, as no QML engine creates the screen here. The context has to be set
        // first.
        screen->componentComplete();
        ASSERT_TRUE(waitUntil([&] { return screen->availableLibrariesEntry()->state().isSettled(); }));
    }

    void signIn(qint64 userId)
    {
        ASSERT_TRUE(fixture.signIn(kApiBase, userId));
        // Signing in changes the open library, which makes the list load again. Waiting here lets
        // a test read the rows right after signIn().
        ASSERT_TRUE(waitUntil([&] { return screen->availableLibrariesEntry()->state().isSettled(); }));
    }

    // "Title|subtitle|*" per row, * on the current library.
    QStringList shownRows() const
    {
        QStringList out;
        for (const LibraryRow &row : screen->rows())
            out.append(row.title + u'|' + row.subtitle + (row.current ? QStringLiteral("|*") : QString()));
        return out;
    }

    QStringList rowIds() const
    {
        QStringList out;
        for (const LibraryRow &row : screen->rows())
            out.append(row.scope.id());
        return out;
    }

    AuthController &auth() const { return *fixture.registry->facet<AccountFacet>().authController(); }
    QString docs(const QString &relative) const { return QDir(fixture.docs.path()).filePath(relative); }

    test::RegistryFixture fixture;
    std::unique_ptr<test::FakeScreenContext> context;
    // Declared last, so it is destroyed before the context and the registry it works with.
    std::unique_ptr<SettingsScreenModel> screen;
};

TEST_F(SettingsScreenModelTest, SignedOutWithOnlyTheLocalLibrary)
{
    start();
    EXPECT_EQ(shownRows(), QStringList{QStringLiteral("Local library|Stays on this device|*")});
    EXPECT_FALSE(screen->reviewRowsShown());
    EXPECT_FALSE(screen->signedIn());
    EXPECT_EQ(screen->accountTitle(), QStringLiteral("Sign in to sync"));
    EXPECT_EQ(screen->accountSubtitle(), QStringLiteral("Back up and sync your library"));
    EXPECT_TRUE(screen->accountIcon().toString().endsWith(QStringLiteral("cloud_outlined.svg")));
}

TEST_F(SettingsScreenModelTest, LocalFirstThenRecoveredThenTheAccountLibrary)
{
    addRecovered(QStringLiteral("recovered-v1"));
    addRecovered(kDigest);
    // Neither a folder without a record nor one with another name is a library.
    QDir().mkpath(docs(QStringLiteral("libraries/") + QStringLiteral("cd").repeated(32)));
    test::writeBytes(docs(QStringLiteral("libraries/notes/recovery.json")), "{}");
    start();
    signIn(42);

    const QStringList ids = rowIds();
    // Two of the four folders made above count as libraries, so with the local and the account
    // library there are 1 + 2 + 1 = 4 rows.
    ASSERT_EQ(ids.size(), 4) << ids.join(u',').toStdString();
    EXPECT_EQ(ids.first(), QStringLiteral("local-v1"));
    // The recovered ones in the order of the folder listing.
    EXPECT_EQ(QSet<QString>(ids.begin() + 1, ids.begin() + 3),
              (QSet<QString>{QStringLiteral("recovered-v1"), kDigest}));
    EXPECT_EQ(ids.last(), accountId(42));
    EXPECT_EQ(shownRows(), (QStringList{QStringLiteral("Local library|Stays on this device"),
                                        QStringLiteral("Recovered library|Stays on this device"),
                                        QStringLiteral("Recovered library|Stays on this device"),
                                        QStringLiteral("Account library|reader@example.com|*")}));
    EXPECT_TRUE(screen->reviewRowsShown());
    EXPECT_EQ(screen->accountTitle(), QStringLiteral("Account & sync"));
    EXPECT_EQ(screen->accountSubtitle(), QStringLiteral("reader@example.com"));
    const QVariantMap last = screen->libraryList().last().toMap();
    EXPECT_EQ(last.value(QStringLiteral("kind")).toString(), QStringLiteral("account"));
    EXPECT_TRUE(last.value(QStringLiteral("icon")).toUrl().toString().endsWith(QStringLiteral("cloud_outlined.svg")));
    EXPECT_TRUE(last.value(QStringLiteral("current")).toBool());
}

TEST_F(SettingsScreenModelTest, PickingALibraryOpensItUntilTheSignInChanges)
{
    addRecovered(QStringLiteral("recovered-v1"));
    start();
    signIn(42);
    // The rows are now local at 0, recovered at 1 and account at 2; selectLibrary takes these
    // positions.
    ASSERT_EQ(rowIds().size(), 3);

    // The local library while signed in: the mark moves, the review rows go.
    screen->selectLibrary(0);
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    ASSERT_TRUE(waitUntil([&] { return screen->rows().first().current; }));
    EXPECT_FALSE(screen->rows().last().current);
    EXPECT_FALSE(screen->reviewRowsShown());
    // The pick is held apart from the sign-in state. While it has a value it takes the place of
    // the account library that a signed-in user gets by default.
    ASSERT_TRUE(fixture.registry->facet<LibraryFacet>().librarySelection()->value().has_value());
    EXPECT_EQ(fixture.registry->facet<LibraryFacet>().librarySelection()->value()->id(), QStringLiteral("local-v1"));

    // The recovered library.
    screen->selectLibrary(1);
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    ASSERT_TRUE(waitUntil([&] { return screen->rows()[1].current; }));

    // Picking the open library again sets the pick again and changes nothing.
    screen->selectLibrary(1);
    settleEvents();
    EXPECT_EQ(fixture.registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().value().id(), QStringLiteral("recovered-v1"));

    // A row that is not there does nothing.
    screen->selectLibrary(7);
    screen->selectLibrary(-1);
    settleEvents();
    EXPECT_EQ(fixture.registry->facet<LibraryFacet>().activeLibraryScopeProvider()->state().value().id(), QStringLiteral("recovered-v1"));

    // Signing out (and in again) drops the pick: the default library opens.
    auth().sessionExpired();
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    EXPECT_FALSE(fixture.registry->facet<LibraryFacet>().librarySelection()->value().has_value());
    // With no pick left, signing in opens the account library by itself, so the mark lands on the
    // last row.
    signIn(42);
    EXPECT_TRUE(screen->rows().last().current);
    EXPECT_TRUE(screen->reviewRowsShown());
}

TEST_F(SettingsScreenModelTest, TheLibrariesAreReadAgainAfterASwitch)
{
    addRecovered(QStringLiteral("recovered-v1"));
    start();
    ASSERT_EQ(rowIds(), (QStringList{QStringLiteral("local-v1"), QStringLiteral("recovered-v1")}));

    // A library that appears on disk (a restore) shows once the open library changes.
    addRecovered(kDigest);
    // A new folder alone does not cause another reading, so there are still 2 rows after settling.
    // The list has the active scope as an input, as the names at the end show, so the switch below
    // is what brings the third row.
    settleEvents();
    EXPECT_EQ(rowIds().size(), 2);
    screen->selectLibrary(1);
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    ASSERT_TRUE(waitUntil([&] { return rowIds().size() == 3; }));
    EXPECT_EQ(rowIds().last(), kDigest);
    EXPECT_EQ(screen->availableLibrariesEntry()->inputNames(),
              (QStringList{QStringLiteral("activeLibraryScopeProvider"), QStringLiteral("libraryScopeStoreProvider")}));
}

TEST_F(SettingsScreenModelTest, TheLocalLibraryAloneWhileTheFoldersAreNotKnown)
{
    // The folders' store never stands: the listing waits for it.
    fixture.make([]() -> QString { throw std::runtime_error("no documents folder"); });
    // start() cannot be used here: it waits for a library to open and for the list to settle, and
    // neither can happen without a documents folder. The screen is built by the same steps without
    // those waits.
    context = std::make_unique<test::FakeScreenContext>(fixture.registry.get());
    screen = std::make_unique<SettingsScreenModel>();
    screen->setContext(&context->context);
    screen->componentComplete();
    settleEvents(100);
    EXPECT_TRUE(screen->availableLibrariesEntry()->state().isLoading());
    EXPECT_EQ(rowIds(), QStringList{QStringLiteral("local-v1")});
    // No library is open, so the local row stands without the mark.
    EXPECT_FALSE(screen->rows().first().current);
}

TEST_F(SettingsScreenModelTest, ThemeChipsApplyAndStoreTheMode)
{
    start();
    struct Case {
        int chip;
        ThemeMode mode;
        const char *stored;
    };
    // The chip positions are 0 for system, 1 for light and 2 for dark. The last case repeats the
    // one before it, to show that choosing the mode already in force is written again.
    const Case cases[] = {{1, ThemeMode::light, "light"},
                          {2, ThemeMode::dark, "dark"},
                          {0, ThemeMode::system, "system"},
                          {0, ThemeMode::system, "system"}};
    for (const Case &c : cases) {
        // Counted before the press. In the repeated case the stored text is already "system", so
        // only a higher count can show that a new write took place.
        const int writes = fixture.secure->writeCount();
        screen->chooseThemeMode(c.chip);
        // Applied at once, stored right after, also when it is the mode on show.
        EXPECT_EQ(fixture.registry->facet<ThemeFacet>().themeMode(), c.mode) << c.stored;
        EXPECT_EQ(screen->themeModeIndex(), c.chip);
        ASSERT_TRUE(waitUntil([&] { return fixture.secure->writeCount() > writes; })) << c.stored;
        EXPECT_EQ(fixture.secure->values().value(QStringLiteral("themeMode")), QString::fromLatin1(c.stored));
    }
    screen->chooseThemeMode(3);
    EXPECT_EQ(fixture.registry->facet<ThemeFacet>().themeMode(), ThemeMode::system);
}

TEST_F(SettingsScreenModelTest, RowsLeadToTheirScreensAndPages)
{
    start();
    screen->openAccount();
    screen->openTools();
    screen->openBackup();
    screen->openWelcome();
    screen->openLibraryRecovery();
    screen->openSyncConflicts();
    // The fake navigator logs every visit in call order, routes as paths and pushed screens as
    // "screen:" with the name.
    EXPECT_EQ(context->navigator.visited,
              (QStringList{QStringLiteral("/account"), QStringLiteral("/tools"), QStringLiteral("/backup"),
                           QStringLiteral("/welcome"), QStringLiteral("screen:LibraryRecoveryScreen"),
                           QStringLiteral("screen:SyncConflictsScreen")}));

    // The web pages lie on the product's own site, not on a server address
    // the user set.
    fixture.secure->values().insert(QStringLiteral("baseUrl"), QStringLiteral("https://own.example.org"));
    screen->openHelp();
    screen->openPrivacy();
    settleEvents();
    EXPECT_EQ(context->ui.openedUrls, (QList<QUrl>{QUrl(QStringLiteral("https://sync.veltrane.app/support.html")),
                                                    QUrl(QStringLiteral("https://sync.veltrane.app/privacy.html"))}));
    // A page that does not open is not reported.
    context->ui.openUrlResult = false;
    screen->openHelp();
    settleEvents();
    EXPECT_TRUE(context->ui.snackBars.isEmpty());
    EXPECT_TRUE(context->ui.dialogs.isEmpty());
}

// --- Scan cues -------------------------------------------------------------------

// A device that can be felt (this desktop cannot).
class FeltHaptics : public Haptics {
public:
    void play(HapticKind) override {}
};

class ScanPreferencesTest : public SettingsScreenModelTest {
protected:
    void SetUp() override
    {
        // This is only kept for later: it takes effect when start() makes the registry. Each test
        // calls start() itself, which leaves room for other preparation.
        fixture.configure = [](ProviderRegistry::Options &options) { options.haptics = std::make_shared<FeltHaptics>(); };
    }

    std::unique_ptr<ScanPreferencesModel> makeSwitches()
    {
        // Needs the context that start() makes. Values or failures meant for the first read must
        // be in the store before this call, because completing the component begins the read.
        auto made = std::make_unique<ScanPreferencesModel>();
        made->setContext(&context->context);
        made->componentComplete();
        return made;
    }
};

TEST_F(ScanPreferencesTest, DefaultsUntilReadThenTheStoredValues)
{
    start();
    // Both stored values are the opposite of the defaults, which are haptics on and sounds off.
    // The checks can so tell a default from a value that was read.
    fixture.secure->values().insert(QStringLiteral("scanHaptics"), QStringLiteral("0"));
    fixture.secure->values().insert(QStringLiteral("scanSound"), QStringLiteral("1"));
    auto switches = makeSwitches();
    EXPECT_FALSE(switches->loaded());
    EXPECT_TRUE(switches->haptics());
    EXPECT_FALSE(switches->sounds());
    // Not stored before they are read.
    const int writes = fixture.secure->writeCount();
    // A press before loading is dropped: it adds no write, and the stored 1 still decides, so
    // sounds end up on.
    switches->setSounds(false);
    ASSERT_TRUE(waitUntil([&] { return switches->loaded(); }));
    EXPECT_FALSE(switches->haptics());
    EXPECT_TRUE(switches->sounds());
    EXPECT_EQ(fixture.secure->writeCount(), writes);
}

TEST_F(ScanPreferencesTest, AChangeIsShownOnceStoredAndAFailedWriteKeepsTheOldValue)
{
    start();
    auto switches = makeSwitches();
    ASSERT_TRUE(waitUntil([&] { return switches->loaded(); }));
    EXPECT_TRUE(switches->haptics());
    EXPECT_FALSE(switches->sounds());

    switches->setSounds(true);
    // Still off right after the call. Unlike a theme chip, which moves at once, a switch moves
    // only when its write has succeeded.
    EXPECT_FALSE(switches->sounds());
    ASSERT_TRUE(waitUntil([&] { return switches->sounds(); }));
    EXPECT_EQ(fixture.secure->values().value(QStringLiteral("scanSound")), QStringLiteral("1"));

    switches->setHaptics(false);
    ASSERT_TRUE(waitUntil([&] { return !switches->haptics(); }));
    EXPECT_EQ(fixture.secure->values().value(QStringLiteral("scanHaptics")), QStringLiteral("0"));

    // One write is set to fail. Haptics were stored as 0 just above, so both the switch and the
    // store have to stay there.
    fixture.secure->failWrites(1);
    switches->setHaptics(true);
    // No change is expected that could be waited for, so events run for a while to let a wrong
    // update show itself.
    settleEvents(200);
    EXPECT_FALSE(switches->haptics());
    EXPECT_EQ(fixture.secure->values().value(QStringLiteral("scanHaptics")), QStringLiteral("0"));
}

// This desktop has no haptics: the setting says so, and a press stores nothing
// (the sounds still do).
TEST_F(SettingsScreenModelTest, HapticsThisComputerCannotGiveAreNotOfferedNorStored)
{
    // Uses the plain fixture, because ScanPreferencesTest would put in FeltHaptics and this case
    // needs the computer's own haptics.
    start();
    auto switches = std::make_unique<ScanPreferencesModel>();
    switches->setContext(&context->context);
    switches->componentComplete();
    ASSERT_TRUE(waitUntil([&] { return switches->loaded(); }));
    EXPECT_FALSE(switches->hapticsAvailable());
    const int writes = fixture.secure->writeCount();
    // The haptics press goes first, so a write it caused would be counted by the time the sounds
    // write is seen. A total of one more write then means that only the sounds were stored.
    switches->setHaptics(false);
    switches->setSounds(true);
    ASSERT_TRUE(waitUntil([&] { return switches->sounds(); }));
    EXPECT_EQ(fixture.secure->writeCount(), writes + 1);
    EXPECT_FALSE(fixture.secure->values().contains(QStringLiteral("scanHaptics")));
}

TEST_F(ScanPreferencesTest, ADeviceThatCanBeFeltOffersHaptics)
{
    start();
    auto switches = makeSwitches();
    ASSERT_TRUE(waitUntil([&] { return switches->loaded(); }));
    EXPECT_TRUE(switches->hapticsAvailable());
}

TEST_F(ScanPreferencesTest, AFailedReadLeavesBothDisabledAtTheirDefaults)
{
    start();
    fixture.secure->values().insert(QStringLiteral("scanHaptics"), QStringLiteral("0"));
    // Set after start(), so that no read during startup uses up the failure. The stored 0 differs
    // from the default, so haptics still being on shows that the value was never taken over.
    fixture.secure->failReads(1);
    auto switches = makeSwitches();
    settleEvents(200);
    EXPECT_FALSE(switches->loaded());
    EXPECT_TRUE(switches->haptics());
    EXPECT_FALSE(switches->sounds());
}

TEST_F(ScanPreferencesTest, SwitchesThatGoAwayBeforeTheReadIgnoreIt)
{
    start();
    // The switches are destroyed at once, while their read is still under way. The read then ends
    // with nobody to report to, and the test passes if that does no harm.
    makeSwitches().reset();
    settleEvents(100);
    SUCCEED();
}

} // namespace

namespace {

// Settings sealed with a key the keyring no longer hands out.
class KeylessSecureStore : public InMemorySecureStore {
public:
    // Looked at on every call, after the turn of the event loop, so a test can bring the key back
    // in the middle of its run.
    bool keyless = true;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // An exception from refuse() leaves through this co_await, so the base store is not
        // reached and the caller gets the error. The key is taken by value and lives in the
        // coroutine frame, which keeps it valid across the suspension.
        co_await refuse();
        co_return co_await InMemorySecureStore::read(std::move(key));
    }
    QCoro::Task<void> apply(QList<Change> changes) override
    {
        // Refusing comes before the base call, so a refused write leaves values() as it was.
        co_await refuse();
        co_await InMemorySecureStore::apply(std::move(changes));
    }
    QCoro::Task<void> update(QStringList keys, Plan plan) override
    {
        co_await refuse();
        co_await InMemorySecureStore::update(std::move(keys), std::move(plan));
    }

private:
    // As the real store, after a turn of the event loop.
    QCoro::Task<void> refuse()
    {
        // Lives in the coroutine frame and so outlasts the suspension. The zero timeout fires once
        // the event loop runs again, so the refusal arrives later and not inside the call.
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await qCoro(turn).waitForTimeout();
        if (keyless)
            throw KeyringKeyUnavailableError(
                QStringLiteral("The key of the secure settings is missing from the system keyring."));
    }
};

QStringList textsOf(const QList<SnackBarRequest> &bars)
{
    QStringList out;
    for (const SnackBarRequest &bar : bars)
        out.append(bar.text);
    return out;
}

} // namespace

// Without the key the screen says so, and the theme chips do not pretend:
// a mode that could not be stored goes back, with a word why.
TEST_F(SettingsScreenModelTest, SettingsOutOfTheKeyringsReachSaySoAndStoreNothing)
{
    // Kept as a pointer of the derived type, to reach the keyless flag later. The store has to be
    // in place before start() makes the registry.
    auto keyless = std::make_shared<KeylessSecureStore>();
    fixture.secure = keyless;
    start();
    ASSERT_TRUE(waitUntil([&] { return !screen->settingsNotice().isEmpty(); }));
    EXPECT_EQ(screen->settingsNotice(), QString::fromUtf8(SettingsScreenModel::kKeyringNotice));

    screen->chooseThemeMode(1);
    // With no stored mode to read, dark is in force, which is chip 2. Choosing light shows 1, and
    // the refused write brings it back to 2. This check has to come before the event loop runs, or
    // the 1 could already be gone.
    EXPECT_EQ(screen->themeModeIndex(), 1) << "shown at once";
    ASSERT_TRUE(waitUntil([&] { return screen->themeModeIndex() == 2; })) << "back to the mode in force";
    EXPECT_EQ(fixture.registry->facet<ThemeFacet>().themeMode(), ThemeMode::dark);
    EXPECT_EQ(textsOf(context->ui.snackBars), QStringList{QString::fromUtf8(SettingsScreenModel::kThemeNotSaved)});
    EXPECT_FALSE(keyless->values().contains(QStringLiteral("themeMode")));

    // Once the key is back, the next choice is stored and the notice goes.
    keyless->keyless = false;
    screen->chooseThemeMode(1);
    ASSERT_TRUE(waitUntil([&] { return keyless->values().value(QStringLiteral("themeMode")) == "light"; }));
    EXPECT_TRUE(screen->settingsNotice().isEmpty());
    EXPECT_EQ(screen->themeModeIndex(), 1);
    // Still the one message from the refused choice, as a choice that is stored adds none.
    EXPECT_EQ(context->ui.snackBars.size(), 1);
}
