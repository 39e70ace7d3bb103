#pragma once

#include "data/sync/sync_service.h"
#include "data/graph/async_value.h"

#include <QObject>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

// The state holder of the sync passes: idle (value none), loading while a
// pass runs, the last pass's result or its failure. Every rebuild (a change
// of the active library or of the sign-in state) schedules one pass.
class SyncController : public QObject {
    Q_OBJECT
public:
    using State = AsyncValue<std::optional<SyncResult>>;

    explicit SyncController(QObject *parent = nullptr);

    const State &state() const { return m_state; }
    // Raised by every build: work of an older one gives way.
    quint64 generation() const { return m_generation; }
    // How many times run() was called; for the status view and tests.
    quint64 runCalls() const { return m_runCalls; }

    // The holder's (re)build: advances the generation, schedules a run that
    // starts only while that generation is still the current one, and yields
    // the idle state.
    void build();

    // One sync pass; completes when it is over and never raises. It does
    // nothing while a pass runs, when nobody is signed in, or when the active
    // library is not the signed-in account's library; the account sync
    // subsystem fills in the pass.
    QCoro::Task<void> run();

signals:
    void stateChanged();

private:
    void publish(State state);

    State m_state = State::data(std::nullopt);
    quint64 m_generation = 0;
    quint64 m_runCalls = 0;
};

} // namespace veltrane
