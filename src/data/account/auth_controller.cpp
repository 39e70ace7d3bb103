#include "data/account/auth_controller.h"

namespace veltrane {

AuthController::AuthController(QObject *parent)
    : QObject(parent), m_state(State::data(std::nullopt))
{
}

std::optional<AuthSession> AuthController::session() const
{
    if (m_state.state() != AsyncState::value)
        return std::nullopt;
    return m_state.value();
}

void AuthController::sessionExpired()
{
    ++m_operation;
    publish(State::data(std::nullopt));
}

void AuthController::publish(State state)
{
    m_state = std::move(state);
    emit stateChanged();
}

} // namespace veltrane
