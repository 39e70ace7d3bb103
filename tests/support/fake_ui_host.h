#pragma once

// A UiHost that records what view-models ask of it and answers dialogs from
// a script, for view-model tests.
#include "platform/openable_link.h"
#include "screen/ui_host.h"
#include "util/errors.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QPointer>
#include <QPromise>
#include <QQueue>

#include <functional>
#include <memory>

#include <optional>

namespace veltrane::test {

class FakeUiHost : public UiHost {
public:
    // A hosted dialog asked for: it stays open until its model asks to
    // close or the test dismisses it.
    struct Hosted {
        QUrl source;
        QPointer<HostedDialog> model;
        std::shared_ptr<QPromise<void>> promise;
        bool open() const { return !promise->future().isFinished(); }
    };
    QList<Hosted> hostedDialogs;

    QList<SnackBarRequest> snackBars;
    QList<DialogRequest> dialogs;
    QList<ShareRequest> shares;
    QList<QUrl> openedUrls;

    // The answers of the next dialogs, in order; a dialog with no scripted
    // answer is dismissed (none).
    QQueue<std::optional<QString>> dialogAnswers;
    // When set, share() raises this StateError message.
    std::optional<QString> shareFailure;
    // Where a share that offers saving says the file was saved.
    std::optional<QString> shareSavedTo;
    // What openUrl answers for an openable link.
    bool openUrlResult = true;

    void showSnackBar(const SnackBarRequest &request) override { snackBars.append(request); }

    QCoro::Task<std::optional<QString>> showDialog(DialogRequest request) override
    {
        dialogs.append(request);
        co_return dialogAnswers.isEmpty() ? std::nullopt : dialogAnswers.dequeue();
    }

    QCoro::Task<void> showHostedDialog(QUrl source, HostedDialog *model) override
    {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        QFuture<void> future = promise->future();
        hostedDialogs.append({source, model, promise});
        if (model) {
            QObject::connect(model, &HostedDialog::closeRequested, this, [promise] {
                if (!promise->future().isFinished())
                    promise->finish();
            });
        } else {
            promise->finish();
        }
        co_await future;
    }

    // The user dismissed the newest open hosted dialog; false when none is open.
    bool dismissHostedDialog()
    {
        for (qsizetype i = hostedDialogs.size() - 1; i >= 0; --i) {
            if (hostedDialogs[i].open()) {
                hostedDialogs[i].promise->finish();
                return true;
            }
        }
        return false;
    }
    // The model of the newest open hosted dialog, or null.
    template <typename Model>
    Model *openHostedDialog() const
    {
        for (qsizetype i = hostedDialogs.size() - 1; i >= 0; --i)
            if (hostedDialogs[i].open())
                return qobject_cast<Model *>(hostedDialogs[i].model.data());
        return nullptr;
    }

    ~FakeUiHost() override
    {
        for (Hosted &hosted : hostedDialogs)
            if (hosted.open())
                hosted.promise->finish();
    }

    QCoro::Task<ShareOutcome> share(ShareRequest request) override
    {
        shares.append(request);
        if (shareFailure)
            throw StateError(*shareFailure);
        co_return ShareOutcome{request.offerSave ? shareSavedTo : std::nullopt};
    }

    QCoro::Task<bool> openUrl(QUrl url) override
    {
        openedUrls.append(url);
        co_return isOpenableLink(url) && openUrlResult;
    }

    // Presses the action of the last snack bar that has one.
    bool pressLastSnackBarAction()
    {
        for (qsizetype i = snackBars.size() - 1; i >= 0; --i) {
            if (snackBars[i].onAction) {
                snackBars[i].onAction();
                return true;
            }
        }
        return false;
    }
};

// Runs `whileOpen` while a plain dialog is on screen (already listed in
// `dialogs`), then answers as scripted: a test acts the moment a question is
// asked (a library switch, a change elsewhere, the asker going away).
class DialogHookUiHost : public FakeUiHost {
public:
    std::function<void()> whileOpen;

    QCoro::Task<std::optional<QString>> showDialog(DialogRequest request) override
    {
        dialogs.append(std::move(request));
        if (whileOpen)
            whileOpen();
        co_return dialogAnswers.isEmpty() ? std::nullopt : dialogAnswers.dequeue();
    }
};

} // namespace veltrane::test
