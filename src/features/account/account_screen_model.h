#pragma once

// The account screen: the sign-in form while the sign-in state holds no
// sign-in (also while a sign-in runs or after it failed), the signed-in
// panel otherwise. Each part is made anew when the screen turns to it, and
// the part it leaves is released once the present step is over, so work of
// that part that is finishing can still tell that its part was shown.

#include "features/account/auth_form.h"
#include "features/account/signed_in.h"
#include "providers/screen_context.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class AccountScreenModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_MOC_INCLUDE("providers/screen_context.h")

    Q_PROPERTY(veltrane::ScreenContext *context READ context WRITE setContext NOTIFY contextChanged REQUIRED)
    // Exactly one of the two is set once the screen has a context.
    Q_PROPERTY(veltrane::AuthForm *form READ form NOTIFY partChanged)
    Q_PROPERTY(veltrane::SignedIn *signedIn READ signedIn NOTIFY partChanged)

public:
    explicit AccountScreenModel(QObject *parent = nullptr);
    ~AccountScreenModel() override;

    void classBegin() override {}
    void componentComplete() override;

    ScreenContext *context() const { return m_context; }
    void setContext(ScreenContext *context);

    AuthForm *form() const { return m_form; }
    SignedIn *signedIn() const { return m_signedIn; }

signals:
    void contextChanged();
    void partChanged();

private:
    void follow();
    void update();

    QPointer<ScreenContext> m_context;
    bool m_complete = false;
    QPointer<AuthForm> m_form;
    QPointer<SignedIn> m_signedIn;
    QMetaObject::Connection m_authConnection;
};

} // namespace veltrane
