#pragma once

#include "data/models/auth_session.h"
#include "data/graph/async_value.h"

#include <QObject>
#include <optional>

namespace veltrane {

// Holds the sign-in state: the signed-in AuthSession, none when nobody is
// signed in, loading while a sign-in runs, or a failure. Until the account
// service exists nobody can sign in, so it starts signed out.
class AuthController : public QObject {
    Q_OBJECT
public:
    using State = AsyncValue<std::optional<AuthSession>>;

    explicit AuthController(QObject *parent = nullptr);

    const State &state() const { return m_state; }
    // The session when one is signed in; none when signed out, loading or failed.
    std::optional<AuthSession> session() const;

    // The stored sign-in stopped being valid: drops any operation under way
    // and shows the signed-out state.
    void sessionExpired();

    // Publishes a new state; every publication, loading included, is a change.
    void publish(State state);

signals:
    void stateChanged();

private:
    State m_state;
    quint64 m_operation = 0;
};

} // namespace veltrane
