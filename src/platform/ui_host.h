#pragma once

#include <QList>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QStringList>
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

// What a share sheet is handed.
struct ShareRequest {
    QString text;
    QString subject;
    QStringList files;
    QStringList mimeTypes;
    // The sharing screen's area in window coordinates; a 1 by 1 rectangle at
    // the window's centre when there is none.
    QRectF origin;
    // Where the file would otherwise stay only in the temporary folder (a
    // backup, a report): the desktop first offers to save it, under its own
    // name, in the user's Documents folder.
    bool offerSave = false;
};

// What became of a share.
struct ShareOutcome {
    // Where the user saved the file when offered to; none when not saved
    // (the share sheet then showed).
    std::optional<QString> savedTo;
};

// The state object of a dialog that a screen builds itself (fields, lists,
// its own buttons): its QML binds to it and it holds what the user chose.
// It asks its view to close the dialog; the host's wait ends once the dialog
// has closed, however it closed.
class HostedDialog : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HostedDialog() override;

    // Closes the dialog (the view closes it; the host's wait then ends).
    void requestClose() { emit closeRequested(); }

signals:
    void closeRequested();
};

// Everything view-models show or hand to the platform outside their own
// screen: snack bars, dialogs, the share sheet and opening links. Each view
// has one; tests give view-models a recording fake. A QObject, so that work
// that outlives its view (a removal awaiting its write) can hold it in a
// QPointer and see that it is gone.
class UiHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~UiHost() override;

    virtual void showSnackBar(const SnackBarRequest &request) = 0;
    // The id of the chosen action, or none when the dialog was dismissed.
    virtual QCoro::Task<std::optional<QString>> showDialog(DialogRequest request) = 0;
    // Shows the dialog of `source` (a QML Popup with a required property
    // `model`) bound to `model`, and completes once it has closed: by the
    // model's requestClose, by a dismissal, or because the view went away.
    // The caller owns the model and keeps it alive until the task ends, and
    // reads the user's choice from it.
    virtual QCoro::Task<void> showHostedDialog(QUrl source, HostedDialog *model) = 0;
    // Completes when the share sheet has been handed the content, or once
    // the file was saved where the request offers that; raises when the
    // platform has none.
    virtual QCoro::Task<ShareOutcome> share(ShareRequest request) = 0;
    // True when the link was handed to the browser. Only HTTPS links open.
    virtual QCoro::Task<bool> openUrl(QUrl url) = 0;
};

// Whether a link may leave the application: absolute HTTPS with a host.
bool isOpenableLink(const QUrl &url);

} // namespace veltrane
