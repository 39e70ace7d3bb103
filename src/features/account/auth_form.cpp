/*
 * Backs the form for signing in or creating an account, and for changing the server address.
 * Setters raise their signal only on a real change, so a binding that writes back does not loop.
 * submit() and saveServer() hand their coroutines to run(), and each coroutine checks after its
 * wait that the form still exists before it touches a member. A failed sign-in is not stored here:
 * errorText() reads it from the auth controller's state, while a refused server address is kept in
 * the form.
 */
#include "features/account/auth_form.h"

#include "data/account/auth_controller.h"
#include "data/account/base_url_notifier.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/sync/sync_controller.h"
#include "providers/account_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/sync_facet.h"
#include "screen/ui_host.h"
#include "util/async.h"
#include "util/text.h"

#include <QCoroTask>

namespace veltrane {

AuthForm::AuthForm(ScreenContext *context, QObject *parent) : ScreenModel(parent)
{
    // Called here and not left to the base constructor, from where a virtual call would not yet
    // reach this class's onContext().
    setContext(context);
}

AuthForm::~AuthForm() = default;

void AuthForm::onContext(ProviderRegistry *registry)
{
    if (!registry)
        return;
    m_serverUrl = registry->facet<AccountFacet>().baseUrlProvider()->holder()->value();
    // The subtitle is a CONSTANT property without a signal, so it has to be set before a view
    // reads it.
    m_serverSubtitle = QStringLiteral("Default: ") + registry->builtInOrigin();
    follow(registry->facet<AccountFacet>().authControllerProvider(), [this] { emit errorTextChanged(); });
}

void AuthForm::setServerExpanded(bool expanded)
{
    if (expanded == m_serverExpanded)
        return;
    m_serverExpanded = expanded;
    emit serverExpandedChanged();
}

void AuthForm::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit emailChanged();
}

void AuthForm::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit passwordChanged();
}

void AuthForm::setServerUrl(const QString &url)
{
    if (url == m_serverUrl)
        return;
    m_serverUrl = url;
    emit serverUrlChanged();
}

void AuthForm::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void AuthForm::setServerError(const QString &text)
{
    if (text == m_serverError)
        return;
    m_serverError = text;
    emit serverErrorChanged();
}

QString AuthForm::errorText() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return {};
    const AuthController::State &state = registry->facet<AccountFacet>().authController()->state();
    return state.hasError() ? userError(state.error()) : QString();
}

QString AuthForm::heading() const
{
    return m_registerMode ? QStringLiteral("Create your account") : QStringLiteral("Sign in to sync");
}

QString AuthForm::submitText() const
{
    return m_registerMode ? QStringLiteral("Create account") : QStringLiteral("Sign in");
}

QString AuthForm::switchText() const
{
    return m_registerMode ? QStringLiteral("Have an account? Sign in") : QStringLiteral("New here? Create an account");
}

void AuthForm::toggleMode()
{
    // Held while busy, so that the heading and the button keep naming the request that is running.
    if (m_busy)
        return;
    m_registerMode = !m_registerMode;
    emit registerModeChanged();
}

void AuthForm::openForgotPassword() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry || m_busy)
        return;
    openLink(QUrl(registry->builtInOrigin() + QStringLiteral("/recover-account.php")));
}

void AuthForm::submit()
{
    run(_submit(), QStringLiteral("Signing in"));
}

QCoro::Task<> AuthForm::_submit()
{
    if (m_busy)
        co_return;
    const QString email = trimText(m_email);
    // Only an empty password stops here; one made of blanks goes to the server.
    if (email.isEmpty() || m_password.isEmpty())
        co_return;
    ProviderRegistry *registry = this->registry();
    if (!registry)
        co_return;
    // A successful sign-in turns the account screen to its other part, which releases this form.
    // Form, context and registry are therefore held weakly across the wait and checked one by one
    // after it.
    QPointer<AuthForm> self(this);
    QPointer<ScreenContext> context = this->context();
    QPointer<ProviderRegistry> registryAlive(registry);
    AuthController *auth = registry->facet<AccountFacet>().authController();
    setBusy(true);
    // Named: g++ 12 mishandles temporaries inside co_await. The password
    // goes as typed: blanks may belong to it.
    QCoro::Task<bool> request = m_registerMode ? auth->registerAccount(email, m_password)
                                               : auth->login(email, m_password);
    const bool signedIn = co_await std::move(request);
    if (!self)
        co_return;
    setBusy(false);
    // After a refusal the form stays open, and errorText() shows what the controller's state
    // holds.
    if (!signedIn || !registryAlive || !context)
        co_return;
    // Started but not awaited, so the screen closes without waiting for the pass.
    if (SyncController *sync = registryAlive->facet<SyncFacet>().syncController())
        self->run(sync->run(), QStringLiteral("Syncing after signing in"));
    // The account screen has done its part; the root page stays.
    context->pop();
}

void AuthForm::saveServer()
{
    run(_saveServer(), QStringLiteral("Saving the server address"));
}

QCoro::Task<> AuthForm::_saveServer()
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        co_return;
    QPointer<AuthForm> self(this);
    BaseUrlNotifier *notifier = registry->facet<AccountFacet>().baseUrlProvider()->holder();
    QString failure;
    try {
        co_await notifier->set(m_serverUrl);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        failure = refusalText(error, Refusal::argument | Refusal::format).value_or(userError(error));
    }
    if (!self)
        co_return;
    // An empty failure means success, and storing it clears the refusal of an earlier try.
    setServerError(failure);
    if (!failure.isEmpty())
        co_return;
    SnackBarRequest snack;
    snack.text = QString::fromLatin1(kServerSaved);
    snack.durationMs = 4000;
    showMessage(snack);
}

} // namespace veltrane
