/*
 * Runs the start-up chain that decides which library opens, from the stored sign-in through the
 * library scope to the path of the database file. Tests steer it by publishing sign-in states,
 * setting a selection or preparing the settings and the documents folder, then wait until scope
 * and file agree. A settled sign-in gives the account's library, or the local one when signed out
 * or unreadable, and a selection overrides that until the sign-in state changes. The work needs
 * the event loop, so checks made right after a change see the loading state, and final values need
 * a wait.
 */
#include "data/models/library_scope.h"
#include "data/account/auth_controller.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/provider_registry.h"
#include "providers/settings_facet.h"
#include "providers/startup_chain.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "data/settings/settings_store.h"
#include "util/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::TempDir;
using veltrane::test::runTask;
using veltrane::test::waitUntil;

namespace {

// The defaults describe a valid account; the failing cases below change one thing each, the user
// id or the server address.
AuthSession session(qint64 userId, const QString &apiBase = QStringLiteral("https://books.example.com/api"))
{
    AuthSession s;
    s.token = QStringLiteral("token-1");
    s.userId = userId;
    s.email = QStringLiteral("reader@example.com");
    s.apiBase = apiBase;
    return s;
}

class StartupChainTest : public ::testing::Test {
protected:
    // Builds the registry and runs the event loop until the sign-in has settled, with a value or
    // an error. Tests that look at the state before that call fixture.make() themselves.
    void makeChain(std::function<QString()> documentsDirectory = {})
    {
        fixture.make(std::move(documentsDirectory));
        chain = fixture.registry.get();
        // The start-up reads the stored sign-in first; let it settle.
        ASSERT_TRUE(waitUntil([&] { return auth().state().isSettled(); }));
    }

    // The accessors go through chain on each call, so they follow the new registry when a test
    // builds a second one.
    AuthController &auth() const { return *chain->facet<AccountFacet>().authController(); }
    LibrarySelection *selection() const { return chain->facet<LibraryFacet>().librarySelection(); }
    ActiveLibraryScopeProvider *scope() const { return chain->facet<LibraryFacet>().activeLibraryScopeProvider(); }
    LibraryDatabaseFileProvider *file() const { return chain->facet<LibraryFacet>().libraryDatabaseFileProvider(); }

    // True only when scope and file both hold a finished value for the same library. Checking the
    // state and not just hasValue() rules out an old value kept during a recomputation, and it
    // comes before value() is read. The file is matched by its folder:
    // libraries/local-v1/library.sqlite gives "local-v1".
    bool settledOn(const QString &id) const
    {
        const auto &s = scope()->state();
        const auto &f = file()->state();
        return s.state() == AsyncState::value && s.value().id() == id && f.state() == AsyncState::value
               && QFileInfo(f.value()).absoluteDir().dirName() == id;
    }

    QString docs(const QString &relative) const { return QDir(fixture.docs.path()).filePath(relative); }

    veltrane::test::RegistryFixture fixture;
    // Borrowed from the fixture, which owns the registry. After fixture.registry.reset() it must
    // be set again before an accessor is used.
    ProviderRegistry *chain = nullptr;
};

} // namespace

TEST_F(StartupChainTest, FirstStartWithoutLegacyDataOrAccountOpensTheLocalLibrary)
{
    // makeChain() would run the event loop, and the first loading state could be over before it
    // was checked.
    fixture.make();
    chain = fixture.registry.get();
    // Nothing is known before the event loop ran.
    EXPECT_TRUE(scope()->state().isLoading());
    EXPECT_FALSE(scope()->state().hasValue());

    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("local-v1")); }));
    EXPECT_EQ(scope()->state().value().kind(), LibraryKind::local);
    EXPECT_EQ(file()->state().value(), docs(QStringLiteral("libraries/local-v1/library.sqlite")));
    EXPECT_TRUE(QFileInfo(docs(QStringLiteral("libraries/local-v1"))).isDir());
    // The folder for recovered data is made too, although the local library is the one that opens.
    EXPECT_TRUE(QFileInfo(docs(QStringLiteral("libraries/recovered-v1"))).isDir());
    // The database itself opens on first use.
    EXPECT_FALSE(QFileInfo::exists(file()->state().value()));
}

TEST_F(StartupChainTest, SelectionWinsAndKeepsThePreviousValueWhileRecomputing)
{
    makeChain();
    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("local-v1")); }));

    // No wait follows, so the checks below see the moment between the pick and its result:
    // loading, with local-v1 still offered as the value.
    selection()->set(LibraryScope::recovered());
    // Both entries go on offering the old library until the new one stands.
    EXPECT_TRUE(scope()->state().isLoading());
    ASSERT_TRUE(scope()->state().hasValue());
    EXPECT_EQ(scope()->state().value().id(), QStringLiteral("local-v1"));
    ASSERT_TRUE(file()->state().hasValue());
    EXPECT_EQ(QFileInfo(file()->state().value()).absoluteDir().dirName(), QStringLiteral("local-v1"));

    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("recovered-v1")); }));
    EXPECT_EQ(file()->state().value(), docs(QStringLiteral("libraries/recovered-v1/library.sqlite")));
}

TEST_F(StartupChainTest, SignInStateChangesClearThePickAndChooseTheDefault)
{
    makeChain();
    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("local-v1")); }));
    selection()->set(LibraryScope::recovered());
    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("recovered-v1")); }));

    // Signing in lands in the account's library, not the picked one.
    auth().publish(AuthController::State::loading());
    // The loading state alone already clears the pick, without waiting for the session to arrive.
    EXPECT_FALSE(selection()->value().has_value());
    auth().publish(AuthController::State::data(session(42)));
    // Built from the same address and user id as session(42), so it must equal the id that the
    // chain works out.
    const QString accountId = LibraryScope::account(QStringLiteral("https://books.example.com/api"), 42).id();
    ASSERT_TRUE(waitUntil([&] { return settledOn(accountId); }));
    EXPECT_EQ(scope()->state().value().kind(), LibraryKind::account);
    EXPECT_EQ(scope()->state().value().userId(), 42);
    EXPECT_TRUE(QFileInfo(docs(QStringLiteral("libraries/") + accountId)).isDir());

    // Signing out goes back to the local library.
    auth().sessionExpired();
    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("local-v1")); }));
}

TEST_F(StartupChainTest, TheChoiceWaitsForTheSignInStateEvenWithASelection)
{
    fixture.make();
    chain = fixture.registry.get();
    // Keeps the sign-in unsettled, which makeChain() would not allow.
    auth().publish(AuthController::State::loading());
    // Set after the loading state is published, because a change of the sign-in state clears the
    // pick.
    selection()->set(LibraryScope::recovered());
    // Give the store time to settle: the scope still waits for the sign-in.
    ASSERT_TRUE(waitUntil([&] { return chain->facet<SettingsFacet>().libraryScopeStoreProvider()->state().isSettled(); }));
    // The condition is never true, so this runs the event loop for the full 50 ms; the result is
    // ignored on purpose.
    waitUntil([] { return false; }, std::chrono::milliseconds(50)); // let queued work run
    EXPECT_TRUE(scope()->state().isLoading());
    EXPECT_FALSE(scope()->state().hasValue());

    // The sign-in state's change clears the pick: the default library opens.
    auth().publish(AuthController::State::data(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("local-v1")); }));
}

TEST_F(StartupChainTest, ASignInThatCannotBeReadCountsAsSignedOut)
{
    // Every read of the settings fails, the stored sign-in's included.
    fixture.secure->failReads(1000);
    // The reads are set to fail before the registry exists, since start-up reads the sign-in at
    // once. The wait inside still succeeds because an error counts as settled.
    makeChain();
    EXPECT_TRUE(auth().state().hasError());
    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("local-v1")); }));
}

TEST_F(StartupChainTest, AStoredSessionOpensTheAccountLibrary)
{
    const QString base = QStringLiteral("https://books.example.com/api");
    // Saved before the registry is made so that the start-up read finds it. The address and the id
    // 42 are the ones that the expected library id is built from.
    runTask(SettingsStore(fixture.secure).saveSession(base, QStringLiteral("reader@example.com"),
                                                      QStringLiteral("token-1"), 42));
    makeChain();
    ASSERT_TRUE(auth().session().has_value());
    ASSERT_TRUE(waitUntil([&] { return settledOn(LibraryScope::account(base, 42).id()); }));
}

TEST_F(StartupChainTest, InvalidStoredAccountIdentitiesFailTheScopeAndTheFile)
{
    struct Case {
        const char *name;
        AuthSession session;
        const char *message;
    };
    const Case cases[] = {
        {"user id 0", session(0), "Invalid account identity"},
        {"plain HTTP base", session(7, QStringLiteral("http://books.example.com")),
         "Use an HTTPS server URL without credentials, query or fragment."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own registry on the same documents folder, and its first start makes
        // the two standard library folders.
        makeChain();
        auth().publish(AuthController::State::data(c.session));
        // Waits for both, because the scope's failure has to reach the file that depends on it.
        ASSERT_TRUE(waitUntil([&] { return scope()->state().hasError() && file()->state().hasError(); }));
        EXPECT_EQ(errorText(scope()->state().error()), QString::fromUtf8(c.message));
        // No folder is made for an identity that has no library.
        EXPECT_EQ(QDir(docs(QStringLiteral("libraries"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
                  QStringList({QStringLiteral("local-v1"), QStringLiteral("recovered-v1")}));
        // Ends this case's registry before the next one is built; chain is not used again until
        // makeChain() sets it.
        fixture.registry.reset();
    }
}

TEST_F(StartupChainTest, DocumentsDirectoryThatCannotBeFoundFailsTheStoreAndTheScope)
{
    // The sign-in does not depend on the documents directory, so makeChain() still settles. The
    // error goes from the scope store to the scope and on to the file, with its text unchanged.
    makeChain([]() -> QString {
        throw FileSystemError(QStringLiteral("The documents directory could not be found."));
    });
    ASSERT_TRUE(waitUntil([&] { return scope()->state().hasError(); }));
    EXPECT_TRUE(chain->facet<SettingsFacet>().libraryScopeStoreProvider()->state().hasError());
    EXPECT_EQ(errorText(scope()->state().error()), QStringLiteral("The documents directory could not be found."));
    ASSERT_TRUE(waitUntil([&] { return file()->state().hasError(); }));
}

namespace {
// Global because a Qt message handler is a plain function pointer and cannot capture a local list.
QStringList capturedDebug;
void captureDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Keeps debug messages only; other kinds are dropped while this handler is installed.
    if (type == QtDebugMsg)
        capturedDebug.append(message);
}
} // namespace

TEST_F(StartupChainTest, AFailedLegacyRecoveryIsNotedAndTheLibraryStillOpens)
{
    // A legacy file that is not a database makes the migration raise.
    QFile legacy(docs(QStringLiteral("veltrane.sqlite")));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.write(QByteArray(4096, 'x'));
    // Closed before the chain starts, so that the migration finds all 4096 bytes on disk.
    legacy.close();

    capturedDebug.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
    makeChain();
    // The result is kept and asserted only after the old handler is back. The handler is
    // process-wide, and a failing ASSERT here would return and leave it installed for later tests.
    const bool settled = waitUntil([&] { return settledOn(QStringLiteral("local-v1")); });
    qInstallMessageHandler(previous);
    ASSERT_TRUE(settled);

    QStringList lines;
    // Other debug output may have been captured too, so only lines with this prefix count, and
    // there must be exactly one.
    for (const QString &m : capturedDebug)
        if (m.startsWith(QStringLiteral("Legacy library recovery deferred: ")))
            lines.append(m);
    ASSERT_EQ(lines.size(), 1) << capturedDebug.join(QLatin1Char('|')).toStdString();
    // The error, a line feed, then what is known of where it came from.
    const QStringList parts = lines.first().split(QLatin1Char('\n'));
    ASSERT_EQ(parts.size(), 2);
    // Longer than the bare prefix means that some error text follows it.
    EXPECT_GT(parts[0].size(), QStringLiteral("Legacy library recovery deferred: ").size());
    EXPECT_TRUE(parts[1].startsWith(QStringLiteral("exception type: "))) << parts[1].toStdString();
    // The legacy file is never touched.
    EXPECT_EQ(QFileInfo(legacy.fileName()).size(), 4096);
}

TEST_F(StartupChainTest, ALibraryFolderThatCannotBeCreatedFailsTheFile)
{
    ASSERT_TRUE(QDir().mkpath(docs(QStringLiteral("libraries"))));
    // A plain file now has the name that the library folder needs, so the folder cannot be made.
    // It must be there before the chain starts.
    QFile blocker(docs(QStringLiteral("libraries/local-v1")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    makeChain();
    ASSERT_TRUE(waitUntil([&] { return file()->state().hasError(); }));
    // Choosing the library does not depend on its folder, so only the file entry fails.
    EXPECT_EQ(scope()->state().state(), AsyncState::value);
}

TEST_F(StartupChainTest, ASameIdRecomputationEndsOnTheSameValues)
{
    makeChain();
    ASSERT_TRUE(waitUntil([&] { return settledOn(QStringLiteral("local-v1")); }));
    const QString before = file()->state().value();
    int fileChanges = 0;
    // Connected after the first settling, so only changes from the new sign-in state are counted.
    QObject::connect(file(), &ProviderNode::changed, [&] { ++fileChanges; });

    // Signed out again: same default library.
    auth().publish(AuthController::State::data(std::nullopt));
    EXPECT_TRUE(scope()->state().hasValue());
    // settledOn() alone could already hold on the old values, before the recomputation has run.
    // Asking for two change signals from the file as well makes the wait cover it.
    ASSERT_TRUE(waitUntil([&] { return fileChanges >= 2 && settledOn(QStringLiteral("local-v1")); }));
    EXPECT_EQ(file()->state().value(), before);
}

TEST(LegacyRecoveryLine, NamesTheErrorAndItsType)
{
    // Calls the formatter directly with an exception pointer, so no registry is needed. The result
    // is the prefix with the error's text, a line feed, then the type with its namespace.
    const QString line =
        legacyRecoveryDeferredLine(std::make_exception_ptr(StateError(QStringLiteral("Cover verification failed."))));
    EXPECT_EQ(line, QStringLiteral("Legacy library recovery deferred: Cover verification failed.\n"
                                   "exception type: veltrane::StateError"));
}
