#pragma once

// The signed-in panel of the account screen: the account's address, "Sync
// now" with the last pass's outcome, the account's web page, sign-out and
// the way to delete the account. Made by the account screen each time it
// turns to the signed-in state.

#include "screen/screen_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

namespace veltrane {

class SignedIn : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The account screen makes its signed-in panel.")
    Q_PROPERTY(QString email READ email NOTIFY changed)
    // A pass is running: "Sync now" shows "Syncing…" and is disabled.
    Q_PROPERTY(bool syncing READ syncing NOTIFY changed)
    Q_PROPERTY(QString syncButtonText READ syncButtonText NOTIFY changed)
    // "Last sync: …" after a pass that published its result; "" otherwise.
    Q_PROPERTY(QString resultLine READ resultLine NOTIFY changed)
    // The failure of the last pass as userError words it; "" otherwise.
    Q_PROPERTY(QString syncError READ syncError NOTIFY changed)

public:
    explicit SignedIn(ScreenContext *context, QObject *parent = nullptr);
    ~SignedIn() override;

    QString email() const;
    bool syncing() const;
    QString syncButtonText() const;
    QString resultLine() const;
    // "Last sync: " with the pass's sent and received counts.
    static QString lastSyncLine(qint64 sent, qint64 received);
    QString syncError() const;

    // Starts a pass (one at a time: the controller ignores a second).
    Q_INVOKABLE void syncNow();
    // The account's security and e-mail page, on the built-in origin.
    Q_INVOKABLE void openAccountPage() const;
    // Signed out at once; the screen then shows the sign-in form.
    Q_INVOKABLE void signOut();
    // Opens the delete dialog; a deletion ends with a snack bar.
    Q_INVOKABLE void deleteAccount();

    QCoro::Task<void> _deleteAccount();

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;
};

} // namespace veltrane
