#pragma once

#include "platform/dialog_host.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroFwd>

#include <functional>
#include <optional>

namespace veltrane {

// A short message at the bottom of the view.
struct SnackBarRequest {
    QString text;
    // An action button (for example "Undo"); a snack bar with an action
    // stays until the action is pressed or the snack bar is dismissed.
    QString actionLabel;
    std::function<void()> onAction;
    // How long it shows; 4 seconds when not given (and no action).
    std::optional<int> durationMs;

    static constexpr int kDefaultDurationMs = 4000;
    // 0: it persists until acted on or dismissed.
    int effectiveDurationMs() const
    {
        if (durationMs)
            return *durationMs;
        return actionLabel.isEmpty() ? kDefaultDurationMs : 0;
    }
};

struct DialogAction {
    QString id;
    QString label;
    // Drawn in the error colour (removals).
    bool destructive = false;
    // Drawn as a filled button (the confirming action).
    bool filled = false;
};

// A modal dialog with a title, a message and its action buttons.
struct DialogRequest {
    QString title;
    QString message;
    QList<DialogAction> actions;
};

// Everything view-models show or hand to the platform outside their own
// screen: snack bars, dialogs, hosted dialogs, the share sheet and opening
// links. Each view has one; tests give view-models a recording fake. The
// pickers and services below the screens see it only as its DialogHost.
class UiHost : public DialogHost {
    Q_OBJECT
public:
    using DialogHost::DialogHost;
    ~UiHost() override;

    virtual void showSnackBar(const SnackBarRequest &request) = 0;
    // A snack bar of `text` alone.
    void showNotice(const QString &text) final;
    // The id of the chosen action, or none when the dialog was dismissed.
    virtual QCoro::Task<std::optional<QString>> showDialog(DialogRequest request) = 0;
    // True when the link was handed to the browser. Only HTTPS links open.
    virtual QCoro::Task<bool> openUrl(QUrl url) = 0;
};

} // namespace veltrane
