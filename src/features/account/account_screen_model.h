#pragma once

// The account screen: the sign-in form while the sign-in state holds no
// sign-in (also while a sign-in runs or after it failed), the signed-in
// panel otherwise. Each part is made anew when the screen turns to it, and
// the part it leaves is released once the present step is over, so work of
// that part that is finishing can still tell that its part was shown.

#include "features/account/auth_form.h"
#include "features/account/signed_in.h"
#include "screen/screen_model.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace veltrane {

class AccountScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // Exactly one of the two is set once the screen has a context.
    Q_PROPERTY(veltrane::AuthForm *form READ form NOTIFY partChanged)
    Q_PROPERTY(veltrane::SignedIn *signedIn READ signedIn NOTIFY partChanged)
    // The same, as lists of none or one for the screen's repeaters: a view
    // made from a list keeps its part until the list changes. A list from
    // here hands each delegate the typed object; a JavaScript array would
    // hand it a script value, which compiled QML cannot assign to a typed
    // property.
    Q_PROPERTY(QList<QObject *> formParts READ formParts NOTIFY partChanged)
    Q_PROPERTY(QList<QObject *> signedInParts READ signedInParts NOTIFY partChanged)

public:
    explicit AccountScreenModel(QObject *parent = nullptr);
    ~AccountScreenModel() override;

    AuthForm *form() const { return m_form; }
    SignedIn *signedIn() const { return m_signedIn; }
    QList<QObject *> formParts() const { return partList(m_form); }
    QList<QObject *> signedInParts() const { return partList(m_signedIn); }

signals:
    void partChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void update();
    static QList<QObject *> partList(QObject *part) { return part ? QList<QObject *>{part} : QList<QObject *>{}; }

    QPointer<AuthForm> m_form;
    QPointer<SignedIn> m_signedIn;
};

} // namespace veltrane
