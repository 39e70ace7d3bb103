#pragma once

#include "platform/file_chooser.h"
#include "screen/ui_host.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

template <typename T>
class QPromise;

namespace veltrane {

// The UiHost of one application view: the view's QML shows the current snack
// bar and dialog from the properties here and reports back what the user did.
// Snack bars and dialogs each wait their turn, first in, first out: a new bar
// shows once the one on show has closed, so a later message never hides a
// failure before it was seen nor drops a pending Undo.
class ViewUiHost : public UiHost {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application view makes its UI host.")
    // The bar on show: {id, text, actionLabel, durationMs (0: until acted
    // on)}; empty when none.
    Q_PROPERTY(QVariantMap snackBar READ snackBar NOTIFY snackBarChanged)
    // The bars waiting behind it.
    Q_PROPERTY(int waitingSnackBars READ waitingSnackBars NOTIFY snackBarChanged)
    // {id, title, message, actions: [{id, label, destructive, filled}]}; empty when none.
    Q_PROPERTY(QVariantMap dialog READ dialog NOTIFY dialogChanged)
    // A screen's own dialog on show: {id, source (url), model}; empty when
    // none. They too show one at a time, first in, first out.
    Q_PROPERTY(QVariantMap hostedDialog READ hostedDialog NOTIFY hostedDialogChanged)

public:
    explicit ViewUiHost(QObject *parent = nullptr);
    ~ViewUiHost() override;

    void showSnackBar(const SnackBarRequest &request) override;
    QCoro::Task<std::optional<QString>> showDialog(DialogRequest request) override;
    QCoro::Task<void> showHostedDialog(QUrl source, HostedDialog *model) override;
    QCoro::Task<ShareOutcome> share(ShareRequest request) override;
    QCoro::Task<bool> openUrl(QUrl url) override;

    // The chooser a share's save offer and its sheet use; the desktop's by
    // default. Tests hand in one on a bus of their own.
    void setFileChooser(std::shared_ptr<FileChooser> chooser);

    QVariantMap snackBar() const;
    // The bars still to close that carry no action, the one on show first:
    // what a view that goes hands to the next one (SnackBarHandOver).
    QList<SnackBarRequest> plainSnackBars() const;
    int waitingSnackBars() const { return m_snackBars.isEmpty() ? 0 : int(m_snackBars.size()) - 1; }
    QVariantMap dialog() const;
    QVariantMap hostedDialog() const;

    // From the view: the snack bar's action was pressed, or it closed (time
    // out, dismissed); the next one waiting shows. Calls for a snack bar not
    // on show are ignored.
    Q_INVOKABLE void snackBarActionPressed(int id);
    Q_INVOKABLE void snackBarClosed(int id);
    // From the view: the dialog closed with an action id, or "" when dismissed.
    Q_INVOKABLE void dialogFinished(int id, const QString &actionId);
    // From the view: the hosted dialog closed, however it closed.
    Q_INVOKABLE void hostedDialogFinished(int id);
    // From the view: the popup it made for a hosted dialog is open. Its
    // closed() ends the wait and disposes of it; handled here rather than in
    // QML, where the handler may run while the view itself goes away.
    Q_INVOKABLE void hostedDialogShown(int id, QObject *popup);

signals:
    void snackBarChanged();
    void dialogChanged();
    void hostedDialogChanged();

private slots:
    void hostedPopupClosed();

private:
    struct PendingDialog {
        int id = 0;
        DialogRequest request;
        std::shared_ptr<QPromise<std::optional<QString>>> promise;
    };

    struct PendingHostedDialog {
        int id = 0;
        QUrl source;
        QPointer<HostedDialog> model;
        std::shared_ptr<QPromise<void>> promise;
    };

    std::shared_ptr<FileChooser> m_chooser;
    int m_nextId = 1;
    // The first one is on show.
    QList<std::pair<int, SnackBarRequest>> m_snackBars;
    QList<PendingDialog> m_dialogs;
    QList<PendingHostedDialog> m_hostedDialogs;
};

// Carries plain messages from an application view that goes to the next one.
// A library switch rebuilds the whole view, and the message of the action
// that switched it ("Your account and synced data were deleted") must not go
// with the old view. Only bars without an action cross: an action belongs to
// the screens of the old view. The root view keeps one for all its views;
// the old view may go before or after the new one is made.
class SnackBarHandOver : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit SnackBarHandOver(QObject *parent = nullptr);

    void put(const QList<SnackBarRequest> &bars);
    // Everything put and not yet taken, in order.
    QList<SnackBarRequest> take();

signals:
    // Bars were put; a view that lives takes them.
    void waiting();

private:
    QList<SnackBarRequest> m_bars;
};

} // namespace veltrane
