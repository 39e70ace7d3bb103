#pragma once

#include "data/api/auth_session.h"
#include "data/graph/async_value.h"
#include "util/errors.h"

#include <QObject>
#include <QString>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

class AuthService;
class LibraryScope;

// The server deleted the account, but its library on this device could not
// be kept listed as a recovered library afterwards. The deletion stands:
// asking again would be refused, as the account is gone.
class DeletedAccountCleanupError : public StateError {
public:
    using StateError::StateError;
};

// Holds the sign-in state: the signed-in AuthSession, none when nobody is
// signed in, loading while a sign-in runs, or the failure of the last
// sign-in or registration (screens treat it as signed out).
//
// Every operation raises the operation counter, so the latest one wins: a
// sign-in overtaken by a later sign-in, a sign-out or an expiry publishes
// nothing and answers false. The settings store's account generation makes
// the overtaken one fail instead of overwriting the newer stored sign-in.
class AuthController : public QObject {
    Q_OBJECT
public:
    using State = AsyncValue<std::optional<AuthSession>>;
    // The account service of the moment (the server address may have
    // changed since the last call); may raise.
    using ServiceSource = std::function<std::shared_ptr<AuthService>()>;
    // Keeps a deleted account's library listed as a recovered library.
    using RetainAccount = std::function<QCoro::Task<void>(LibraryScope scope)>;

    // Without services (a state holder for tests that only publish): the
    // operations fail.
    explicit AuthController(QObject *parent = nullptr);
    AuthController(ServiceSource service, RetainAccount retainDeletedAccount, QObject *parent = nullptr);
    ~AuthController() override;

    const State &state() const { return m_state; }
    // The session when one is signed in; none when signed out, loading or failed.
    std::optional<AuthSession> session() const;
    quint64 operation() const { return m_operation; }

    // Sign-in and account creation: loading at once, then the stored
    // session or the failure. True on success; false on failure or when
    // another operation came meanwhile (then nothing is published).
    QCoro::Task<bool> login(QString email, QString password);
    QCoro::Task<bool> registerAccount(QString email, QString password);
    // Signed out at once; the server is told afterwards and never holds it up.
    QCoro::Task<void> logout();
    // Raises the service's failure (the state stays). After success the
    // account's library stays listed as a recovered library and, unless
    // another operation came or the sign-in changed meanwhile, signed out is
    // published; when keeping it listed fails, DeletedAccountCleanupError
    // says so after signed out was published.
    QCoro::Task<void> deleteAccount(QString password);

    // The stored sign-in stopped being valid: drops any operation under way
    // and shows the signed-out state.
    void sessionExpired();

    // Publishes a new state; every publication, loading included, is a change.
    void publish(State state);

signals:
    void stateChanged();

private:
    QCoro::Task<bool> signIn(bool create, QString email, QString password);
    std::shared_ptr<AuthService> service() const;

    ServiceSource m_service;
    RetainAccount m_retainDeletedAccount;
    State m_state;
    quint64 m_operation = 0;
};

} // namespace veltrane
