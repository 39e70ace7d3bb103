#include "app/view_ui_host.h"

#include "data/errors/user_errors.h"
#include "platform/documents_dir.h"
#include "platform/openable_link.h"
#include "platform/share_sheet.h"
#include "util/async.h"
#include "util/errors.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDesktopServices>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QQmlContext>
#include <QQmlEngine>
#include <QVariantList>

#include <memory>

namespace veltrane {

ViewUiHost::ViewUiHost(QObject *parent) : UiHost(parent), m_chooser(std::make_shared<DesktopFileChooser>()) {}

void ViewUiHost::setFileChooser(std::shared_ptr<FileChooser> chooser)
{
    if (chooser)
        m_chooser = std::move(chooser);
}

ViewUiHost::~ViewUiHost()
{
    // An awaited future whose promise dies unfinished never resumes its
    // awaiter cleanly: every open dialog ends as dismissed.
    for (PendingDialog &pending : m_dialogs) {
        pending.promise->addResult(std::nullopt);
        pending.promise->finish();
    }
    for (PendingHostedDialog &pending : m_hostedDialogs)
        pending.promise->finish();
}

void ViewUiHost::showSnackBar(const SnackBarRequest &request)
{
    m_snackBars.append({m_nextId++, request});
    // The one on show stays; the count of those waiting changed either way.
    emit snackBarChanged();
}

QVariantMap ViewUiHost::snackBar() const
{
    if (m_snackBars.isEmpty())
        return {};
    const auto &[id, request] = m_snackBars.first();
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("text"), request.text},
        {QStringLiteral("actionLabel"), request.actionLabel},
        {QStringLiteral("durationMs"), request.effectiveDurationMs()},
    };
}

QList<SnackBarRequest> ViewUiHost::plainSnackBars() const
{
    QList<SnackBarRequest> out;
    for (const auto &[id, request] : m_snackBars)
        if (request.actionLabel.isEmpty() && !request.onAction)
            out.append(request);
    return out;
}

void ViewUiHost::snackBarActionPressed(int id)
{
    if (m_snackBars.isEmpty() || m_snackBars.first().first != id)
        return;
    const std::function<void()> action = m_snackBars.takeFirst().second.onAction;
    emit snackBarChanged();
    // Last: the action may show a bar of its own, or end this view.
    if (action)
        action();
}

void ViewUiHost::snackBarClosed(int id)
{
    if (m_snackBars.isEmpty() || m_snackBars.first().first != id)
        return;
    m_snackBars.removeFirst();
    emit snackBarChanged();
}

QCoro::Task<std::optional<QString>> ViewUiHost::showDialog(DialogRequest request)
{
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    QFuture<std::optional<QString>> future = promise->future();
    const bool first = m_dialogs.isEmpty();
    m_dialogs.append({m_nextId++, std::move(request), promise});
    if (first)
        emit dialogChanged();
    // Nothing of this object is touched after the wait: it may be gone.
    const std::optional<QString> choice = co_await future;
    co_return choice;
}

QVariantMap ViewUiHost::dialog() const
{
    if (m_dialogs.isEmpty())
        return {};
    const PendingDialog &pending = m_dialogs.first();
    QVariantList actions;
    for (const DialogAction &action : pending.request.actions) {
        actions.append(QVariantMap{
            {QStringLiteral("id"), action.id},
            {QStringLiteral("label"), action.label},
            {QStringLiteral("destructive"), action.destructive},
            {QStringLiteral("filled"), action.filled},
        });
    }
    return {
        {QStringLiteral("id"), pending.id},
        {QStringLiteral("title"), pending.request.title},
        {QStringLiteral("message"), pending.request.message},
        {QStringLiteral("actions"), actions},
    };
}

void ViewUiHost::dialogFinished(int id, const QString &actionId)
{
    if (m_dialogs.isEmpty() || m_dialogs.first().id != id)
        return;
    PendingDialog done = m_dialogs.takeFirst();
    emit dialogChanged();
    done.promise->addResult(actionId.isEmpty() ? std::nullopt : std::optional<QString>(actionId));
    done.promise->finish();
}

QCoro::Task<void> ViewUiHost::showHostedDialog(QUrl source, HostedDialog *model)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    if (!model) {
        promise->finish();
        co_return;
    }
    // The caller owns the model: QML must never collect it.
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    const bool first = m_hostedDialogs.isEmpty();
    const int id = m_nextId++;
    m_hostedDialogs.append({id, std::move(source), model, promise});
    // One that asks to close while it still waits its turn never shows; the
    // one on show is closed by the view, which then reports back.
    connect(model, &HostedDialog::closeRequested, this, [this, id] {
        for (qsizetype i = 1; i < m_hostedDialogs.size(); ++i) {
            if (m_hostedDialogs[i].id == id) {
                m_hostedDialogs.takeAt(i).promise->finish();
                return;
            }
        }
    });
    if (first)
        emit hostedDialogChanged();
    // Nothing of this object is touched after the wait: it may be gone.
    co_await future;
}

QVariantMap ViewUiHost::hostedDialog() const
{
    if (m_hostedDialogs.isEmpty())
        return {};
    const PendingHostedDialog &pending = m_hostedDialogs.first();
    return {
        {QStringLiteral("id"), pending.id},
        {QStringLiteral("source"), pending.source},
        {QStringLiteral("model"), QVariant::fromValue<QObject *>(pending.model.data())},
    };
}

void ViewUiHost::hostedDialogFinished(int id)
{
    if (m_hostedDialogs.isEmpty() || m_hostedDialogs.first().id != id)
        return;
    PendingHostedDialog done = m_hostedDialogs.takeFirst();
    emit hostedDialogChanged();
    done.promise->finish();
}

void ViewUiHost::hostedDialogShown(int id, QObject *popup)
{
    if (!popup)
        return;
    popup->setProperty("_hostedDialogId", id);
    connect(popup, SIGNAL(closed()), this, SLOT(hostedPopupClosed()));
    if (m_hostedDialogs.isEmpty() || m_hostedDialogs.first().id != id || !m_hostedDialogs.first().model)
        return;
    // A model may ask to close while its view is being torn down: a popup
    // whose QML context is already gone cannot run its exit transition.
    connect(m_hostedDialogs.first().model, &HostedDialog::closeRequested, popup, [popup] {
        const QQmlContext *context = qmlContext(popup);
        if (context && context->isValid())
            QMetaObject::invokeMethod(popup, "close");
    });
}

void ViewUiHost::hostedPopupClosed()
{
    QObject *popup = sender();
    if (!popup)
        return;
    const int id = popup->property("_hostedDialogId").toInt();
    disconnect(popup, nullptr, this, nullptr);
    popup->deleteLater();
    hostedDialogFinished(id);
}

namespace {

// Keeps the sheet's model until the sheet has closed, however it closed.
QCoro::Task<void> showShareSheet(QPointer<ViewUiHost> host, ShareSheetModel *sheet)
{
    std::unique_ptr<ShareSheetModel, void (*)(ShareSheetModel *)> owned(sheet,
                                                                      [](ShareSheetModel *m) { m->deleteLater(); });
    if (host) {
        const QUrl source = ShareSheetModel::source();
        co_await host->showHostedDialog(source, owned.get());
    }
}

} // namespace

QCoro::Task<ShareOutcome> ViewUiHost::share(ShareRequest request)
{
    if (request.files.isEmpty() && request.text.isEmpty())
        throw ArgumentError(QStringLiteral("There is nothing to share."));
    QPointer<ViewUiHost> self(this);
    const std::shared_ptr<FileChooser> chooser = m_chooser;
    QString failure;
    if (request.offerSave && !request.files.isEmpty()) {
        const QString file = request.files.first();
        QCoro::Task<std::optional<QString>> choosing =
            chooser->choose(saveCopyRequest(file, userDocumentsFolder()), hostedChooserOn(this));
        const std::optional<QString> target = co_await std::move(choosing);
        if (target) {
            try {
                copyFileIntoPlace(file, *target);
                co_return ShareOutcome{*target};
            } catch (const FileSystemError &) {
                failure = userError(std::current_exception());
            }
        }
        if (!self)
            co_return ShareOutcome{};
    }
    // Not saved: the sheet offers the other ways. It is the view's from here
    // on: the share is done once it is handed over.
    auto *sheet = new ShareSheetModel(std::move(request), chooser);
    if (!failure.isEmpty())
        sheet->setStatus(failure);
    detach(showShareSheet(self, sheet), warnOnFailure(QStringLiteral("share sheet")));
    co_return ShareOutcome{};
}

QCoro::Task<bool> ViewUiHost::openUrl(QUrl url)
{
    if (!isOpenableLink(url))
        co_return false;
    co_return QDesktopServices::openUrl(url);
}

SnackBarHandOver::SnackBarHandOver(QObject *parent) : QObject(parent) {}

void SnackBarHandOver::put(const QList<SnackBarRequest> &bars)
{
    if (bars.isEmpty())
        return;
    m_bars.append(bars);
    emit waiting();
}

QList<SnackBarRequest> SnackBarHandOver::take()
{
    QList<SnackBarRequest> out;
    out.swap(m_bars);
    return out;
}

} // namespace veltrane
