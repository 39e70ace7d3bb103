/*
 * Runs sign-in, sign-out and account deletion through an AuthService looked up afresh for each
 * operation, and reduces their results to one published state. Each operation takes a new number
 * from m_operation before it waits; sign-in and deletion compare it afterwards, so a result that
 * comes late cannot replace newer state. Locals carry what is needed across a wait, because the
 * controller may be destroyed meanwhile.
 */
#include "data/account/auth_controller.h"

#include "data/account/auth_service.h"
#include "data/models/library_scope.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QPointer>

namespace veltrane {

AuthController::AuthController(QObject *parent) : AuthController({}, {}, parent) {}

AuthController::AuthController(ServiceSource service, RetainAccount retainDeletedAccount, QObject *parent)
    : QObject(parent), m_service(std::move(service)), m_retainDeletedAccount(std::move(retainDeletedAccount)),
      m_state(State::data(std::nullopt))
{
}

AuthController::~AuthController() = default;

std::optional<AuthSession> AuthController::session() const
{
    if (m_state.state() != AsyncState::value)
        return std::nullopt;
    return m_state.value();
}

std::shared_ptr<AuthService> AuthController::service() const
{
    // An empty source and a source that returns null end alike, in StateError. signIn calls this
    // inside its try, so there the error becomes the published failure; logout and deleteAccount
    // let it reach their caller.
    std::shared_ptr<AuthService> service = m_service ? m_service() : nullptr;
    if (!service)
        throw StateError(QStringLiteral("Signing in is unavailable."));
    return service;
}

QCoro::Task<bool> AuthController::login(QString email, QString password)
{
    return signIn(false, std::move(email), std::move(password));
}

QCoro::Task<bool> AuthController::registerAccount(QString email, QString password)
{
    return signIn(true, std::move(email), std::move(password));
}

QCoro::Task<bool> AuthController::signIn(bool create, QString email, QString password)
{
    QPointer<AuthController> self(this);
    const quint64 operation = ++m_operation;
    publish(State::loading());
    State outcome = State::data(std::nullopt);
    try {
        const std::shared_ptr<AuthService> auth = service();
        // Named: g++ 12 mishandles temporaries inside co_await.
        QCoro::Task<AuthSession> request =
            create ? auth->registerAccount(std::move(email), std::move(password))
                   : auth->login(std::move(email), std::move(password));
        AuthSession session = co_await std::move(request);
        outcome = State::data(std::move(session));
    } catch (...) {
        outcome = State::failure(std::current_exception());
    }
    // Test self first, since m_operation is unreadable once the controller is gone. If this
    // sign-in took 4 and a logout then took 5, 4 != 5 and the outcome is dropped.
    if (!self || operation != self->m_operation)
        co_return false;
    const bool succeeded = !outcome.hasError();
    publish(std::move(outcome));
    co_return succeeded;
}

QCoro::Task<> AuthController::logout()
{
    // Signed out is published before the service is looked up, so it stands even if the lookup or
    // the request throws.
    ++m_operation;
    publish(State::data(std::nullopt));
    const std::shared_ptr<AuthService> auth = service();
    co_await auth->logout();
}

QCoro::Task<> AuthController::deleteAccount(QString password)
{
    QPointer<AuthController> self(this);
    const std::optional<AuthSession> remembered = session();
    const quint64 operation = ++m_operation;
    const std::shared_ptr<AuthService> auth = service();
    // Copied because the member may be gone when the wait below ends.
    const RetainAccount retain = m_retainDeletedAccount;
    co_await auth->deleteAccount(std::move(password));

    // The account is gone on the server: whatever happens to the local
    // record, this sign-in must not stay on screen.
    std::exception_ptr retainFailure;
    if (remembered && retain) {
        try {
            const LibraryScope scope = LibraryScope::account(remembered->apiBase, remembered->userId);
            QCoro::Task<> retaining = retain(scope);
            co_await std::move(retaining);
        } catch (...) {
            // Held back so that signed out is published before the error is raised.
            retainFailure = std::current_exception();
        }
    }
    if (self && operation == self->m_operation && remembered) {
        const std::optional<AuthSession> now = self->session();
        // The session must still be the one deleted: a differing token or generation means another
        // sign-in took its place.
        if (now && now->token == remembered->token && now->generation == remembered->generation)
            self->publish(State::data(std::nullopt));
    }
    if (retainFailure) {
        QString cause;
        try {
            std::rethrow_exception(retainFailure);
        } catch (const VeltraneError &e) {
            // Only a VeltraneError adds its message; other exceptions leave the cause empty.
            cause = QStringLiteral(" ") + e.message();
        } catch (...) {
        }
        throw DeletedAccountCleanupError(
            QStringLiteral("Your account and synced data were deleted, but this device could not keep the "
                           "account's library listed with the recovered libraries.")
            + cause);
    }
}

void AuthController::sessionExpired()
{
    ++m_operation;
    publish(State::data(std::nullopt));
}

void AuthController::publish(State state)
{
    // Stored before the signal, so slots that read state() see the new value.
    m_state = std::move(state);
    emit stateChanged();
}

} // namespace veltrane
