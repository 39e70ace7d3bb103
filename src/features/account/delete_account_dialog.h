#pragma once

// The confirmation of an account deletion: the password field, the busy
// state while the server deletes, and the failure text that keeps the dialog
// open. DeleteAccountDialogView.qml lays it out; the UI host shows it.

#include "screen/screen_model.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

namespace veltrane {

class AuthController;

// Its context is the signed-in panel's.
class DeleteAccountDialog : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The signed-in panel opens the delete dialog.")
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // Shown under the field in the error colour; "" when none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    static constexpr const char *kOtherFailure = "Something went wrong. Please try again.";
    static constexpr const char *kDeletedNotice = "Your account and synced data were deleted";

    explicit DeleteAccountDialog(AuthController *auth, QObject *parent = nullptr);
    ~DeleteAccountDialog() override;

    const QString &password() const { return m_password; }
    void setPassword(const QString &password);
    bool busy() const { return m_busy; }
    const QString &errorText() const { return m_errorText; }
    // True once the account was deleted (the dialog then closes).
    bool deleted() const { return m_deleted; }
    // Once deleted: the confirmation to show, which also tells of a local
    // clean-up that failed afterwards.
    const QString &deletedNotice() const { return m_deletedNotice; }

    // "Delete forever" and the field's done key; ignored while busy.
    Q_INVOKABLE void submit();
    // "Cancel": closes without deleting; ignored while busy.
    Q_INVOKABLE void cancel();

    // The deletion itself, for callers that await it.
    QCoro::Task<void> _deleteAccount();

signals:
    void passwordChanged();
    void busyChanged();
    void errorTextChanged();
    // The account is deleted; the dialog closes right after.
    void accountDeleted();

private:
    void setBusy(bool busy);
    void setErrorText(const QString &text);

    QPointer<AuthController> m_auth;
    QString m_password;
    QString m_errorText;
    bool m_busy = false;
    bool m_deleted = false;
    QString m_deletedNotice;
};

} // namespace veltrane
