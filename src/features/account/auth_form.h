#pragma once

// The sign-in form of the account screen: sign-in or account creation with
// an e-mail address and a password, and the server address. Made by the
// account screen each time it turns to the signed-out state, so the server
// field starts from the server base of that moment.

#include "screen/screen_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

namespace veltrane {

class AuthForm : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The account screen makes its sign-in form.")
    Q_PROPERTY(bool registerMode READ registerMode NOTIFY registerModeChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool serverExpanded READ serverExpanded WRITE setServerExpanded NOTIFY serverExpandedChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QString serverUrl READ serverUrl WRITE setServerUrl NOTIFY serverUrlChanged)
    // The failure of the last sign-in or account creation, as userError
    // words it; "" while the sign-in state holds none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    // Why the last server address was refused; "" when it was not.
    Q_PROPERTY(QString serverError READ serverError NOTIFY serverErrorChanged)
    Q_PROPERTY(QString heading READ heading NOTIFY registerModeChanged)
    Q_PROPERTY(QString submitText READ submitText NOTIFY registerModeChanged)
    Q_PROPERTY(QString switchText READ switchText NOTIFY registerModeChanged)
    // "Default: " and the built-in server origin.
    Q_PROPERTY(QString serverSubtitle READ serverSubtitle CONSTANT)

public:
    static constexpr const char *kServerSaved = "Server URL saved";

    explicit AuthForm(ScreenContext *context, QObject *parent = nullptr);
    ~AuthForm() override;

    bool registerMode() const { return m_registerMode; }
    bool busy() const { return m_busy; }
    bool serverExpanded() const { return m_serverExpanded; }
    void setServerExpanded(bool expanded);
    const QString &email() const { return m_email; }
    void setEmail(const QString &email);
    const QString &password() const { return m_password; }
    void setPassword(const QString &password);
    const QString &serverUrl() const { return m_serverUrl; }
    void setServerUrl(const QString &url);
    QString errorText() const;
    const QString &serverError() const { return m_serverError; }
    QString heading() const;
    QString submitText() const;
    QString switchText() const;
    const QString &serverSubtitle() const { return m_serverSubtitle; }

    // The main button: ignored while busy or while the trimmed address or
    // the password is empty; a success starts a sync and closes the screen.
    Q_INVOKABLE void submit();
    // Between sign-in and account creation; both fields keep their text.
    Q_INVOKABLE void toggleMode();
    // The page for a forgotten password, on the built-in origin.
    Q_INVOKABLE void openForgotPassword() const;
    // "Save" of the server section, enabled even while busy.
    Q_INVOKABLE void saveServer();

    // The awaitable bodies of submit() and saveServer().
    QCoro::Task<void> _submit();
    QCoro::Task<void> _saveServer();

signals:
    void registerModeChanged();
    void busyChanged();
    void serverExpandedChanged();
    void emailChanged();
    void passwordChanged();
    void serverUrlChanged();
    void errorTextChanged();
    void serverErrorChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void setBusy(bool busy);
    void setServerError(const QString &text);

    bool m_registerMode = false;
    bool m_busy = false;
    bool m_serverExpanded = false;
    QString m_email;
    QString m_password;
    QString m_serverUrl;
    QString m_serverError;
    QString m_serverSubtitle;
};

} // namespace veltrane
