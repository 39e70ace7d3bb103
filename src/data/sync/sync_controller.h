#pragma once

#include "data/sync/sync_service.h"
#include "data/graph/async_value.h"
#include "data/api/auth_session.h"
#include "data/models/library_scope.h"

#include <QObject>

#include <QCoroFwd>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class SettingsStore;

// Suspends for the given time. The retry's pauses go through it, so a test
// takes them at once (and sees how long they were meant to be).
using SyncWait = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

// The wait of the application: a timer on the interface thread.
SyncWait systemSyncWait();

// Runs one sync pass with up to three attempts. A transient failure (the
// connection, a time-out, a 429 or a server error) is tried again after 1 s
// and then 2 s; any other failure, or the third, is raised. The pass stops
// without raising as soon as it no longer belongs to the account and library
// it began for (`isCurrent`, asked before every attempt and after every
// failure): such a failure is dropped.
class SyncRetry {
public:
    using Body = std::function<QCoro::Task<void>()>;
    using IsCurrent = std::function<bool()>;

    static constexpr int attempts = 3;

    explicit SyncRetry(SyncWait wait = {});

    bool running() const { return *m_running; }

    // At once, without waiting for the pass under way, while one runs.
    QCoro::Task<void> run(Body body, IsCurrent isCurrent);

    // Whether a failed attempt is worth another.
    static bool isTransient(const std::exception_ptr &failure);
    // The pause after the failure of attempt `attempt` (1 s, then 2 s).
    static std::chrono::milliseconds pauseAfter(int attempt);

private:
    SyncWait m_wait;
    // Shared with the pass under way, which clears it on every way out even
    // when it outlives this object.
    std::shared_ptr<bool> m_running = std::make_shared<bool>(false);
};

// The state holder of the sync passes: idle (value none), loading while a
// pass runs, the last pass's result or its failure. Every rebuild (a change
// of the active library or of the sign-in state) schedules one pass.
//
// A pass may publish only while it still belongs to the controller's
// generation, the active library it began for and the sign-in (generation
// and token) it began with; a result also only once the library's record of
// the last successful sync was written for that sign-in. A pass overtaken
// that way publishes nothing; the rebuild that overtook it published idle.
class SyncController : public QObject {
    Q_OBJECT
public:
    using State = AsyncValue<std::optional<SyncResult>>;

    // What a pass reads at its start and checks again as it goes: the
    // registry's entries of the moment.
    struct Inputs {
        // The active library scope, none while it loads or failed.
        std::function<std::optional<LibraryScope>()> activeScope;
        // The sign-in of the sign-in state, none unless it holds one.
        std::function<std::optional<AuthSession>()> session;
        // Null while no library database is open.
        std::function<std::shared_ptr<SyncService>()> syncService;
        std::function<std::shared_ptr<SettingsStore>()> settings;
        // Epoch milliseconds, for the record of a successful pass.
        std::function<qint64()> nowMs;
        // The retry's pauses; the system's when empty.
        SyncWait wait;
    };

    // Without inputs no pass ever starts (component tests).
    explicit SyncController(QObject *parent = nullptr);
    explicit SyncController(Inputs inputs, QObject *parent = nullptr);

    const State &state() const { return m_state; }
    // Raised by every build: work of an older one gives way.
    quint64 generation() const { return m_generation; }
    // How many times run() was called; for the status view and tests.
    quint64 runCalls() const { return m_runCalls; }
    // How many passes run() started.
    quint64 passesStarted() const { return m_passes; }
    bool retryRunning() const { return m_retry.running(); }

    // The holder's (re)build: advances the generation, schedules a run that
    // starts only while that generation is still the current one, and yields
    // the idle state.
    void build();

    // One sync pass; completes when it is over and never raises (a failure
    // becomes the published state). It does nothing while a pass runs, when
    // nobody is signed in, or when the active library is not the signed-in
    // account's library.
    QCoro::Task<void> run();

signals:
    void stateChanged();

private:
    void publish(State state);
    // run() once the present step is over; with a generation, only while
    // that generation still stands.
    void scheduleRun(std::optional<quint64> generation);

    Inputs m_inputs;
    SyncRetry m_retry;
    State m_state = State::data(std::nullopt);
    quint64 m_generation = 0;
    quint64 m_runCalls = 0;
    quint64 m_passes = 0;
};

} // namespace veltrane
