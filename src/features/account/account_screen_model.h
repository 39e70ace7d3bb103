#pragma once

// The account screen: the sign-in form while the sign-in state holds no
// sign-in (also while a sign-in runs or after it failed), the signed-in
// panel otherwise. Each part is made anew when the screen turns to it, and
// the part it leaves is released once the present step is over, so work of
// that part that is finishing can still tell that its part was shown.

#include "features/account/auth_form.h"
#include "features/account/signed_in.h"
#include "providers/screen_model.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class AccountScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // Exactly one of the two is set once the screen has a context.
    Q_PROPERTY(veltrane::AuthForm *form READ form NOTIFY partChanged)
    Q_PROPERTY(veltrane::SignedIn *signedIn READ signedIn NOTIFY partChanged)

public:
    explicit AccountScreenModel(QObject *parent = nullptr);
    ~AccountScreenModel() override;

    AuthForm *form() const { return m_form; }
    SignedIn *signedIn() const { return m_signedIn; }

signals:
    void partChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void update();

    QPointer<AuthForm> m_form;
    QPointer<SignedIn> m_signedIn;
};

} // namespace veltrane
