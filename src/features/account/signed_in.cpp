/*
 * Presents the signed-in account and starts its actions. No account or sync state is stored: each
 * getter reads the auth or sync controller anew, and the one changed() signal, raised when either
 * provider changes, makes the bindings read them all again. Without a registry the getters fall
 * back to empty or idle values and the actions do nothing. The deletion runs in a dialog of its
 * own, which reports success by signal before it closes.
 */
#include "features/account/signed_in.h"

#include "data/account/auth_controller.h"
#include "data/errors/user_errors.h"
#include "data/graph/provider_entries.h"
#include "data/sync/sync_controller.h"
#include "features/account/delete_account_dialog.h"
#include "providers/account_facet.h"
#include "providers/provider_registry.h"
#include "screen/screen_context.h"
#include "providers/sync_facet.h"
#include "screen/ui_host.h"
#include "util/async.h"
#include "util/text_format.h"

#include <QCoroTask>
#include <QQmlEngine>

#include <memory>

namespace veltrane {

SignedIn::SignedIn(ScreenContext *context, QObject *parent) : ScreenModel(parent)
{
    setContext(context);
}

SignedIn::~SignedIn() = default;

void SignedIn::onContext(ProviderRegistry *registry)
{
    if (!registry)
        return;
    follow(registry->facet<AccountFacet>().authControllerProvider(), [this] { emit changed(); });
    follow(registry->facet<SyncFacet>().syncControllerProvider(), [this] { emit changed(); });
}

QString SignedIn::email() const
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return {};
    const std::optional<AuthSession> session = registry->facet<AccountFacet>().authController()->session();
    return session ? session->email : QString();
}

bool SignedIn::syncing() const
{
    ProviderRegistry *registry = this->registry();
    SyncController *sync = registry ? registry->facet<SyncFacet>().syncController() : nullptr;
    return sync && sync->state().isLoading();
}

QString SignedIn::syncButtonText() const
{
    return syncing() ? QStringLiteral("Syncing…") : QStringLiteral("Sync now");
}

QString SignedIn::resultLine() const
{
    ProviderRegistry *registry = this->registry();
    SyncController *sync = registry ? registry->facet<SyncFacet>().syncController() : nullptr;
    if (!sync)
        return {};
    const SyncController::State &state = sync->state();
    // Only a finished pass with a result gives a line; a running or failed pass, or one that ended
    // without a result, gives none.
    if (state.state() != AsyncState::value || !state.value())
        return {};
    return lastSyncLine(state.value()->sent, state.value()->received);
}

QString SignedIn::lastSyncLine(qint64 sent, qint64 received)
{
    return QStringLiteral("Last sync: ") + plural(sent, QStringLiteral("change")) + QStringLiteral(" sent, ")
           + plural(received, QStringLiteral("change")) + QStringLiteral(" received");
}

QString SignedIn::syncError() const
{
    ProviderRegistry *registry = this->registry();
    SyncController *sync = registry ? registry->facet<SyncFacet>().syncController() : nullptr;
    if (!sync || !sync->state().hasError())
        return {};
    return userError(sync->state().error());
}

void SignedIn::syncNow()
{
    ProviderRegistry *registry = this->registry();
    SyncController *sync = registry ? registry->facet<SyncFacet>().syncController() : nullptr;
    // The controller is shared, so a pass started elsewhere, such as the one after signing in,
    // also makes the press do nothing.
    if (!sync || syncing())
        return;
    run(sync->run(), QStringLiteral("Syncing"));
}

void SignedIn::openAccountPage() const
{
    if (ProviderRegistry *registry = this->registry())
        openLink(QUrl(registry->builtInOrigin() + QStringLiteral("/account.php")));
}

void SignedIn::signOut()
{
    ProviderRegistry *registry = this->registry();
    if (!registry)
        return;
    AuthController *auth = registry->facet<AccountFacet>().authController();
    // Nothing is left to do here afterwards: the account screen follows the same controller and
    // replaces this panel once the session is gone.
    run(auth->logout(), QStringLiteral("Signing out"));
}

void SignedIn::deleteAccount()
{
    run(_deleteAccount(), QStringLiteral("Deleting the account"));
}

QCoro::Task<> SignedIn::_deleteAccount()
{
    ProviderRegistry *registry = this->registry();
    QPointer<UiHost> host = uiHost();
    if (!registry || !host)
        co_return;
    // Owned here: the dialog only borrows it, and is gone or going by the
    // time the wait ends.
    auto dialog = std::make_unique<DeleteAccountDialog>(registry->facet<AccountFacet>().authController());
    // The dialog has no parent, and the QML engine may claim such an object and collect it. The
    // unique_ptr has to stay its sole owner.
    QQmlEngine::setObjectOwnership(dialog.get(), QQmlEngine::CppOwnership);
    dialog->setContext(context());
    // Told at once: the deletion signs out, and this panel makes way for the
    // sign-in form before the dialog has finished closing.
    connect(dialog.get(), &DeleteAccountDialog::accountDeleted, this, [host, shown = dialog.get()] {
        // The dialog raises this signal itself, so the shown pointer is valid here; the host is
        // held weakly because it may have gone since the dialog opened.
        if (!host)
            return;
        SnackBarRequest snack;
        snack.text = shown->deletedNotice();
        snack.durationMs = 4000;
        host->showSnackBar(snack);
    });
    // Named: g++ 12 mishandles temporaries inside co_await.
    QUrl source(QStringLiteral(VELTRANE_QML_DIR "DeleteAccountDialogView.qml"));
    // The wait keeps this coroutine's frame, and with it the dialog, alive until the host is done
    // showing it.
    co_await host->showHostedDialog(std::move(source), dialog.get());
}

} // namespace veltrane
