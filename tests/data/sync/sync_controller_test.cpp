// The sync controller inside a registry signed in to the fake account server:
// which triggers start a pass, the retries and their pauses, and what a pass
// that was overtaken leaves behind.

#include "data/account/auth_controller.h"
#include "data/books/book_repository.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/errors/user_errors.h"
#include "data/api/api_exception.h"
#include "data/settings/settings_store.h"
#include "data/sync/sync_controller.h"
#include "providers/account_facet.h"
#include "providers/library_facet.h"
#include "providers/sync_facet.h"
#include "screen/mutation_sync.h"
#include "support/registry_fixture.h"
#include "support/async.h"
#include "support/drain.h"
#include "support/fake_account_server.h"
#include "support/replies.h"
#include "util/async.h"
#include "util/json.h"

#include <QCoroTask>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <vector>

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::HttpReply;
using test::ScriptStep;
using test::runTask;
using test::waitUntil;

constexpr qint64 kPassClockMs = 1767225600000; // 2026-01-01T00:00:00Z

QCoro::Task<void> pauseTakenAtOnce()
{
    co_return;
}

class SyncControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runTask(SettingsStore(fixture.secure)
                    .saveSession(server.origin(), FakeAccountServer::fixtureEmail(), FakeAccountServer::fixtureToken(),
                                 FakeAccountServer::fixtureUserId()));
        fixture.configure = [this](ProviderRegistry::Options &options) {
            options.httpClient = server.clientFactory();
            options.builtInOrigin = options.serverBase = server.origin();
            options.clock = [] { return QDateTime::fromMSecsSinceEpoch(kPassClockMs, Qt::UTC); };
            // Each pause is noted with the number of sync requests made by
            // then, and taken at once.
            options.syncRetryWait = [this](std::chrono::milliseconds duration) {
                pauses.push_back({duration.count(), server.count("/api/sync.php")});
                if (onPause)
                    onPause();
                return pauseTakenAtOnce();
            };
        };
        fixture.make();
        accountId = LibraryScope::account(server.origin(), FakeAccountServer::fixtureUserId()).id();
        ASSERT_TRUE(fixture.openOn(accountId));
        // The pass the first build scheduled.
        ASSERT_TRUE(waitUntil([&] { return done(); }));
        pauses.clear();
        server.https().clearRequests();
    }

    ProviderRegistry &registry() { return *fixture.registry; }
    SyncController &controller() { return *registry().facet<SyncFacet>().syncController(); }
    // The library's jobs so far have ended, and the runs queued on this
    // thread (a rebuild's, one after an overtaken pass) have started: a pass
    // they begin is counted by now.
    bool settled() { return test::drainDatabase(*registry().facet<LibraryFacet>().database()); }
    const SyncController::State &state() { return controller().state(); }
    bool done() { return state().state() == AsyncState::value && state().value().has_value(); }
    bool idle() { return state().state() == AsyncState::value && !state().value().has_value(); }
    bool failed() { return state().state() == AsyncState::failure; }
    std::optional<int> failureStatus()
    {
        try {
            std::rethrow_exception(state().error());
        } catch (const ApiException &e) {
            return e.statusCode();
        } catch (...) {
            return std::nullopt;
        }
    }
    // run() to its end, as the account screen's "Sync now" starts it.
    void syncNow() { runTask(controller().run()); }
    int syncRequests() const { return server.count("/api/sync.php"); }

    struct Pause {
        qint64 ms = 0;
        int requestsBefore = 0;
        bool operator==(const Pause &) const = default;
    };

    FakeAccountServer server;
    test::RegistryFixture fixture;
    QString accountId;
    std::vector<Pause> pauses;
    std::function<void()> onPause;
};

TEST_F(SyncControllerTest, ASuccessfulPassIsPublishedAfterItsTimeWasRecorded)
{
    server.editFromAnotherDevice(QStringLiteral("b-1"), {{"title", "Dune"}});
    const QString protectionKey = QStringLiteral("libraryProtectionV1:") + accountId;
    fixture.secure->values().remove(protectionKey);
    QStringList recordWhenDone;
    QObject::connect(&controller(), &SyncController::stateChanged, &controller(), [&] {
        if (done())
            recordWhenDone << fixture.secure->values().value(protectionKey);
    });
    syncNow();
    ASSERT_TRUE(done());
    EXPECT_EQ(*state().value(), (SyncResult{0, 1, std::nullopt}));
    ASSERT_EQ(recordWhenDone.size(), 1);
    EXPECT_EQ(tryParseJson(recordWhenDone[0]).value_or(Json()).value("lastSyncSuccess", Json()), kPassClockMs);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(SyncControllerTest, NothingRunsWithoutTheSignedInAccountLibrary)
{
    const quint64 before = controller().passesStarted();

    // A recovered library picked while signed in.
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope::recovered());
    ASSERT_TRUE(fixture.openOn(QStringLiteral("recovered-v1")));
    ASSERT_TRUE(settled());
    syncNow();
    EXPECT_TRUE(idle());

    // Signed out (the local library opens), then the account's library
    // picked by hand.
    registry().facet<AccountFacet>().authController()->sessionExpired();
    ASSERT_TRUE(fixture.openOn(QStringLiteral("local-v1")));
    ASSERT_TRUE(settled());
    syncNow();
    EXPECT_TRUE(idle());
    registry().facet<LibraryFacet>().librarySelection()->set(LibraryScope(accountId, LibraryKind::account));
    ASSERT_TRUE(fixture.openOn(accountId));
    ASSERT_TRUE(settled());
    syncNow();
    EXPECT_TRUE(idle());

    EXPECT_EQ(controller().passesStarted(), before);
    EXPECT_EQ(syncRequests(), 0);
}

TEST_F(SyncControllerTest, ThreeRebuildsInOneStepStartOnePass)
{
    const quint64 before = controller().passesStarted();
    controller().build();
    controller().build();
    controller().build();
    EXPECT_TRUE(idle());
    ASSERT_TRUE(waitUntil([&] { return done(); }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(controller().passesStarted(), before + 1);
    EXPECT_EQ(syncRequests(), 1);
}

struct SyncRetryCase {
    const char *name;
    // What the server's sync path meets, attempt after attempt.
    QList<ScriptStep> script;
    // One pause fewer than attempts.
    std::vector<qint64> expectedPausesMs;
    // The status of the published failure; none: the result is published.
    std::optional<int> failedWith;
};

QList<ScriptStep> statusReplies(std::initializer_list<int> statuses)
{
    QList<ScriptStep> out;
    for (int status : statuses)
        out.append(ScriptStep::json(test::reply("error-busy"), status));
    return out;
}

class SyncRetryCases : public SyncControllerTest, public ::testing::WithParamInterface<SyncRetryCase> {};

TEST_P(SyncRetryCases, RetriesOnlyWhatMayPassLater)
{
    const SyncRetryCase &c = GetParam();
    server.script("/api/sync.php", c.script);

    syncNow();

    EXPECT_EQ(server.scriptedLeft("/api/sync.php"), 0);
    std::vector<qint64> pausesMs;
    for (const Pause &p : pauses)
        pausesMs.push_back(p.ms);
    EXPECT_EQ(pausesMs, c.expectedPausesMs);
    if (c.failedWith) {
        ASSERT_TRUE(failed());
        EXPECT_EQ(failureStatus(), c.failedWith);
        // The failing attempt was the last: nothing after the script.
        EXPECT_EQ(syncRequests(), c.script.size());
    } else {
        ASSERT_TRUE(done());
        EXPECT_EQ(syncRequests(), c.script.size() + 1);
    }
    EXPECT_FALSE(controller().retryRunning());
}

const ScriptStep kSocketDrop = ScriptStep::droppedBefore();

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncRetryCases,
    ::testing::Values(
        SyncRetryCase{"SocketFailureThen503ThenSuccess",
                  {kSocketDrop, ScriptStep::json(test::reply("error-busy"), 503)},
                  {1000, 2000},
                  std::nullopt},
        SyncRetryCase{"TooManyRequestsThreeTimes", statusReplies({429, 429, 429}), {1000, 2000}, 429},
        SyncRetryCase{"BadRequestOnce", statusReplies({400}), {}, 400},
        SyncRetryCase{"ServerErrorThenConflict", statusReplies({500, 409}), {1000}, 409}),
    [](const ::testing::TestParamInfo<SyncRetryCase> &info) { return std::string(info.param.name); });

TEST_F(SyncControllerTest, PausesComeBetweenTheAttempts)
{
    server.script("/api/sync.php", {ScriptStep::json(test::reply("error-busy"), 503), ScriptStep::json({}, 502)});
    syncNow();
    ASSERT_TRUE(done());
    // The first pause after the first request, the second after the second,
    // and the third attempt's pass made its pull.
    EXPECT_EQ(pauses, (std::vector<Pause>{{1000, 1}, {2000, 2}}));
    EXPECT_EQ(syncRequests(), 3);
}

TEST_F(SyncControllerTest, TheThirdTooManyRequestsReadsAsItsNote)
{
    server.script("/api/sync.php", ScriptStep::json(test::reply("error-rate-limited"), 429), 3);
    syncNow();
    ASSERT_TRUE(failed());
    EXPECT_EQ(userError(state().error()), QStringLiteral("Too many requests. Wait a moment and try again."));
    EXPECT_EQ(syncRequests(), 3);
}

TEST_F(SyncControllerTest, SigningOutDuringAPauseEndsThePassWithoutAWord)
{
    server.script("/api/sync.php", ScriptStep::json(test::reply("error-busy"), 503));
    QList<AsyncState> published;
    QObject::connect(&controller(), &SyncController::stateChanged, &controller(),
                     [&] { published << state().state(); });
    onPause = [&] { registry().facet<AccountFacet>().authController()->sessionExpired(); };

    syncNow();
    ASSERT_TRUE(settled());

    EXPECT_EQ(syncRequests(), 1);
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_TRUE(idle());
    // Running, then the idle of the rebuild the sign-out caused; no failure.
    EXPECT_FALSE(published.contains(AsyncState::failure));
    EXPECT_EQ(published.first(), AsyncState::loading);
}

TEST_F(SyncControllerTest, TriggersDuringAPassStartNoOther)
{
    const quint64 before = controller().passesStarted();
    server.https().hold("/api/sync.php");
    // "Sync now" twice, quickly.
    detach(controller().run(), {});
    detach(controller().run(), {});
    ASSERT_TRUE(waitUntil([&] { return server.https().heldCount("/api/sync.php") == 1; }));

    // A local write while the pass waits for its pull: its trigger is
    // ignored, and the write waits for the next pass.
    runTask(toTask(registry().facet<LibraryFacet>().database()->transaction([](Connection &c) {
        BookRepository::insertCopy(c, BooksCompanion::insert(QStringLiteral("Written meanwhile"), BookList::library, true));
    })));
    startMutationSync(registry().facet<SyncFacet>().mutationSyncTrigger());
    ASSERT_TRUE(settled());
    EXPECT_EQ(controller().passesStarted(), before + 1);

    server.https().release("/api/sync.php");
    ASSERT_TRUE(waitUntil([&] { return done(); }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(controller().passesStarted(), before + 1);
    EXPECT_EQ(syncRequests(), 1);
    EXPECT_EQ(server.bookCount(), 0);

    // The next trigger sends it.
    startMutationSync(registry().facet<SyncFacet>().mutationSyncTrigger());
    ASSERT_TRUE(waitUntil([&] { return server.bookCount() == 1; }));
}

TEST_F(SyncControllerTest, ARebuildDuringAPassDropsItsResultAndRunsOnceMore)
{
    const quint64 before = controller().passesStarted();
    server.https().hold("/api/sync.php");
    detach(controller().run(), {});
    ASSERT_TRUE(waitUntil([&] { return server.https().heldCount("/api/sync.php") == 1; }));

    // The sign-in state published again (the same sign-in): a rebuild,
    // whose own scheduled run finds the pass still running.
    registry().facet<AccountFacet>().authController()->publish(AuthController::State::data(registry().facet<AccountFacet>().authController()->session()));
    EXPECT_TRUE(idle());
    ASSERT_TRUE(settled());
    EXPECT_EQ(controller().passesStarted(), before + 1);

    QList<AsyncState> published;
    QObject::connect(&controller(), &SyncController::stateChanged, &controller(),
                     [&] { published << state().state(); });
    server.https().release("/api/sync.php");
    // The pass that ran over the rebuild publishes nothing; the one more
    // run after it does.
    ASSERT_TRUE(waitUntil([&] { return done(); }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(controller().passesStarted(), before + 2);
    EXPECT_EQ(published, (QList<AsyncState>{AsyncState::loading, AsyncState::value}));
}

} // namespace
} // namespace veltrane
