/*
 * Runs sync passes one at a time and turns their outcome into a published state. build() raises
 * the generation and queues run(), which checks the library and the sign-in, captures a `current`
 * test and gives passAndRecord to the retry loop. The generation counter and the retry's running
 * flag tie these together: a rebuild makes the old pass stale at once, but the next pass starts
 * only after the old one has let go of the flag. Pauses and requests suspend the coroutines, so
 * ownership is asked again after them.
 */
#include "data/sync/sync_controller.h"

#include "data/api/api_exception.h"
#include "data/settings/settings_store.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

namespace veltrane {

namespace {

QCoro::Task<void> sleepOnTimer(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

// Clears the running flag on every way out of a retry run.
struct RunningFlag {
    std::shared_ptr<bool> flag;
    explicit RunningFlag(std::shared_ptr<bool> f) : flag(std::move(f)) { *flag = true; }
    ~RunningFlag() { *flag = false; }
    RunningFlag(const RunningFlag &) = delete;
    RunningFlag &operator=(const RunningFlag &) = delete;
};

// The body of one attempt: the pass, then the record of its success, then
// the result, each step only while the pass still belongs to its account and
// library.
QCoro::Task<void> passAndRecord(std::shared_ptr<SyncService> service, std::shared_ptr<SettingsStore> settings,
                                AuthSession session, QString libraryId, std::function<bool()> current,
                                std::function<qint64()> nowMs, std::function<void(SyncResult)> publishDone)
{
    const SyncResult result = co_await service->sync();
    if (!current())
        co_return;
    // `current` looks at the controller's view of the sign-in, this call at the stored one, which
    // may have moved first. As the call itself suspends, `current` is asked once more behind it.
    const bool stored = co_await settings->isCurrent(session);
    if (!stored || !current())
        co_return;
    const qint64 at = nowMs ? nowMs() : QDateTime::currentMSecsSinceEpoch();
    const bool recorded = co_await settings->recordSyncSuccess(std::move(libraryId), std::move(session), at);
    if (recorded && current())
        publishDone(result);
}

} // namespace

SyncWait systemSyncWait()
{
    return [](std::chrono::milliseconds duration) { return sleepOnTimer(duration); };
}

// --- SyncRetry -----------------------------------------------------------------------

SyncRetry::SyncRetry(SyncWait wait) : m_wait(wait ? std::move(wait) : systemSyncWait()) {}

bool SyncRetry::isTransient(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        if (e.error() == QStringLiteral("network_error"))
            return true;
        // A failure without a status counts as 0 and is not tried again unless it is the network
        // error above. For example 429 and 503 are transient, 404 is not.
        const int status = e.statusCode().value_or(0);
        return status == 429 || status >= 500;
    } catch (const NetworkError &) {
        return true;
    } catch (const TimeoutError &) {
        return true;
    } catch (...) {
        return false;
    }
}

std::chrono::milliseconds SyncRetry::pauseAfter(int attempt)
{
    // Doubles with each attempt: 1000 << 0 is 1000 ms after the first, 1000 << 1 is 2000 ms after
    // the second. `attempt` starts at 1; a smaller value would make the shift negative.
    return std::chrono::milliseconds(1000LL << (attempt - 1));
}

QCoro::Task<void> SyncRetry::run(Body body, IsCurrent isCurrent)
{
    // No suspension lies between this test and setting the flag below, so two calls on the
    // interface thread cannot both get through.
    if (*m_running)
        co_return;
    // The pass keeps what it needs; this object may go while it waits.
    const RunningFlag running(m_running);
    const SyncWait wait = m_wait;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!isCurrent())
            co_return;
        // The failure is carried out of the handler because C++ does not allow co_await inside
        // one, and the pause further down needs it.
        std::exception_ptr failure;
        try {
            co_await body();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const bool transient = isTransient(failure);
        if (!isCurrent())
            co_return; // overtaken: the failure is dropped
        if (!transient || attempt == attempts)
            std::rethrow_exception(failure);
        co_await wait(pauseAfter(attempt));
    }
}

// --- SyncController ------------------------------------------------------------------

SyncController::SyncController(QObject *parent) : QObject(parent) {}

// m_inputs is declared before m_retry and so is filled first; m_retry copies its wait from the
// member, not from the moved-from parameter.
SyncController::SyncController(Inputs inputs, QObject *parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_retry(m_inputs.wait)
{
}

void SyncController::build()
{
    const quint64 generation = ++m_generation;
    scheduleRun(generation);
    publish(State::data(std::nullopt));
}

void SyncController::scheduleRun(std::optional<quint64> generation)
{
    // The zero timer runs after the present step, when build() has already published idle. With
    // `this` as its context, the call is dropped if the controller is destroyed first.
    QTimer::singleShot(0, this, [this, generation] {
        if (!generation || *generation == m_generation)
            run();
    });
}

QCoro::Task<> SyncController::run()
{
    ++m_runCalls;
    // Both tests are needed: a rebuild during a pass sets the state to idle, yet the old pass
    // still holds the retry's flag.
    if (m_state.isLoading() || m_retry.running())
        co_return;
    if (!m_inputs.session || !m_inputs.activeScope || !m_inputs.syncService || !m_inputs.settings)
        co_return;
    std::optional<AuthSession> session = m_inputs.session();
    if (!session)
        co_return;
    const std::optional<LibraryScope> scope = m_inputs.activeScope();
    if (!scope || scope->kind() != LibraryKind::account
        || scope->id() != LibraryScope::account(session->apiBase, session->userId).id())
        co_return;
    std::shared_ptr<SyncService> service = m_inputs.syncService();
    std::shared_ptr<SettingsStore> settings = m_inputs.settings();
    if (!service || !settings)
        co_return;

    const quint64 generation = m_generation;
    const QPointer<SyncController> self(this);
    const QString libraryId = scope->id();
    std::function<bool()> current = [self, generation, libraryId, token = session->token,
                                     signInGeneration = session->generation] {
        if (!self || self->m_generation != generation)
            return false;
        const std::optional<LibraryScope> scopeNow = self->m_inputs.activeScope();
        if (!scopeNow || scopeNow->id() != libraryId)
            return false;
        const std::optional<AuthSession> sessionNow = self->m_inputs.session();
        return sessionNow && sessionNow->generation == signInGeneration && sessionNow->token == token;
    };
    std::function<void(SyncResult)> publishDone = [self](SyncResult result) {
        if (self)
            self->publish(State::data(std::move(result)));
    };
    // The lambda is not a coroutine itself. It copies its captures into the parameters of
    // passAndRecord, whose frame then owns them, and each attempt starts from a fresh copy.
    SyncRetry::Body body = [service, settings, session = *session, libraryId, current, nowMs = m_inputs.nowMs,
                            publishDone] {
        return passAndRecord(service, settings, session, libraryId, current, nowMs, publishDone);
    };

    ++m_passes;
    publish(State::loading());
    std::exception_ptr failure;
    try {
        co_await m_retry.run(std::move(body), current);
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller may have been destroyed during the wait, so this must come before any member
    // is touched.
    if (!self)
        co_return;
    if (failure && current())
        publish(State::failure(failure));
    // The run queued by the rebuild may have been refused while this pass held the flag. For
    // example, generation 5 is built during pass 4: its run returns at once, and this one replaces
    // it.
    if (m_generation != generation) {
        scheduleRun(std::nullopt);
    } else if (m_state.isLoading()) {
        // Nothing published and no rebuild to publish idle (the stored
        // sign-in moved before the controller heard of it): a state left
        // running would refuse every later pass.
        publish(State::data(std::nullopt));
    }
}

void SyncController::publish(State state)
{
    // Stored before the signal, since a directly connected slot reads state() while the signal is
    // being emitted.
    m_state = std::move(state);
    emit stateChanged();
}

} // namespace veltrane
