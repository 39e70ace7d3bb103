#pragma once

// A UiHost that records what view-models ask of it and answers dialogs from
// a script, for view-model tests.
#include "platform/ui_host.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QList>
#include <QQueue>

#include <optional>

namespace veltrane::test {

class FakeUiHost : public UiHost {
public:
    QList<SnackBarRequest> snackBars;
    QList<DialogRequest> dialogs;
    QList<ShareRequest> shares;
    QList<QUrl> openedUrls;

    // The answers of the next dialogs, in order; a dialog with no scripted
    // answer is dismissed (none).
    QQueue<std::optional<QString>> dialogAnswers;
    // When set, share() raises this StateError message.
    std::optional<QString> shareFailure;
    // What openUrl answers for an openable link.
    bool openUrlResult = true;

    void showSnackBar(const SnackBarRequest &request) override { snackBars.append(request); }

    QCoro::Task<std::optional<QString>> showDialog(DialogRequest request) override
    {
        dialogs.append(request);
        co_return dialogAnswers.isEmpty() ? std::nullopt : dialogAnswers.dequeue();
    }

    QCoro::Task<void> share(ShareRequest request) override
    {
        shares.append(request);
        if (shareFailure)
            throw StateError(*shareFailure);
        co_return;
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

} // namespace veltrane::test
