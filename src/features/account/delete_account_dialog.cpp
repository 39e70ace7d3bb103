#include "features/account/delete_account_dialog.h"

#include "data/account/auth_controller.h"
#include "data/errors/user_errors.h"
#include "data/api/api_exception.h"
#include "util/errors.h"

#include <QCoroTask>

namespace veltrane {

DeleteAccountDialog::DeleteAccountDialog(AuthController *auth, QObject *parent) : ScreenModel(parent), m_auth(auth)
{
}

DeleteAccountDialog::~DeleteAccountDialog() = default;

void DeleteAccountDialog::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit passwordChanged();
}

void DeleteAccountDialog::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void DeleteAccountDialog::setErrorText(const QString &text)
{
    if (text == m_errorText)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

void DeleteAccountDialog::submit()
{
    // Failures end up in the error text.
    run(_deleteAccount(), QStringLiteral("Deleting the account"));
}

void DeleteAccountDialog::cancel()
{
    if (m_busy)
        return;
    requestClose();
}

QCoro::Task<> DeleteAccountDialog::_deleteAccount()
{
    if (m_busy || m_deleted)
        co_return;
    QPointer<DeleteAccountDialog> self(this);
    QPointer<AuthController> auth = m_auth;
    setBusy(true);
    setErrorText(QString());
    QString failure;
    QString notice = QString::fromLatin1(kDeletedNotice);
    try {
        if (!auth)
            throw StateError(QStringLiteral("Signing in is unavailable."));
        // The password as typed: blanks may belong to it.
        co_await auth->deleteAccount(m_password);
    } catch (const DeletedAccountCleanupError &e) {
        // Deleted all the same: asking again would be refused. What went
        // wrong here is told with the confirmation.
        notice = e.message();
    } catch (const ApiException &) {
        failure = userError(std::current_exception());
    } catch (...) {
        failure = QString::fromLatin1(kOtherFailure);
    }
    // Dismissed meanwhile (the view went away): nobody to tell.
    if (!self)
        co_return;
    setBusy(false);
    if (!failure.isEmpty()) {
        setErrorText(failure);
        co_return;
    }
    m_deleted = true;
    m_deletedNotice = notice;
    emit accountDeleted();
    requestClose();
}

} // namespace veltrane
