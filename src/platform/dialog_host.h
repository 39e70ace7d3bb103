#pragma once

#include <QObject>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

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

// The part of a view that the desktop's pieces and the services below the
// screens show things through: a dialog model of their own (the file
// chooser's fallback), the share sheet, and a one-line notice. The view's
// UiHost (screen/ui_host.h) is one; taking no more than this keeps the
// pickers, the share sheet and the report below the screen kit. A QObject,
// so that work that outlives its view can hold it in a QPointer and see
// that it is gone.
class DialogHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DialogHost() override;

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
    // A short message at the bottom of the view, without an action, for the
    // usual time.
    virtual void showNotice(const QString &text) = 0;
};

} // namespace veltrane
