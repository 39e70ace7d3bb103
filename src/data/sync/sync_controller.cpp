#include "data/sync/sync_controller.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>

namespace veltrane {

SyncController::SyncController(QObject *parent) : QObject(parent) {}

void SyncController::build()
{
    const quint64 generation = ++m_generation;
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == m_generation)
            run();
    });
    publish(State::data(std::nullopt));
}

QCoro::Task<> SyncController::run()
{
    ++m_runCalls;
    co_return;
}

void SyncController::publish(State state)
{
    m_state = std::move(state);
    emit stateChanged();
}

} // namespace veltrane
