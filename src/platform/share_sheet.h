#pragma once

// The desktop's share sheet: an in-app sheet behind DialogHost::share. For a
// file it offers "Save a copy…" (the desktop's save chooser; the copy is
// written under a ".partial" name, flushed and renamed into place), "Open
// folder" and "Copy path"; for a text alone, "Copy".

#include "platform/file_chooser.h"
#include "platform/dialog_host.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroFwd>

#include <memory>

namespace veltrane {

// Copies `source` to `target` so that `target` appears complete or not at
// all: written to `target`.partial, flushed to disk, then renamed over it.
// Throws FileSystemError; the partial file is removed on failure.
void copyFileIntoPlace(const QString &source, const QString &target);

// The save chooser's request for a copy of `file`: its own name, in `folder`,
// of its own type.
FileChooserRequest saveCopyRequest(const QString &file, const QString &folder);

// The save chooser's type for `file`: its own extension.
QStringList saveNameFilters(const QString &file);

class ShareSheetModel : public HostedDialog {
    Q_OBJECT
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(QString subject READ subject CONSTANT)
    Q_PROPERTY(bool hasFile READ hasFile CONSTANT)
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(QString filePath READ filePath CONSTANT)
    Q_PROPERTY(QStringList nameFilters READ nameFilters CONSTANT)
    // The shared file as a local URL when the request calls it an image
    // (the sheet shows a preview); empty otherwise.
    Q_PROPERTY(QUrl imagePreview READ imagePreview CONSTANT)
    // What the last action did ("Copied.", "Saved to …", a failure), for the sheet.
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    // The save chooser's own dialog while the sheet shows it (where the
    // desktop has no chooser of its own); null otherwise.
    Q_PROPERTY(QObject *saveChooser READ saveChooser NOTIFY saveChooserChanged)
public:
    // `chooser`: the desktop's on the session bus unless given.
    explicit ShareSheetModel(ShareRequest request, std::shared_ptr<FileChooser> chooser = {},
                             QObject *parent = nullptr);

    static const QUrl &source();

    QString text() const { return m_request.text; }
    QString subject() const { return m_request.subject; }
    bool hasFile() const { return !m_request.files.isEmpty(); }
    QString fileName() const;
    QString filePath() const { return hasFile() ? m_request.files.first() : QString(); }
    // The save dialog's type: the file's own extension.
    QStringList nameFilters() const;
    QUrl imagePreview() const;
    QString status() const { return m_status; }
    QObject *saveChooser() const { return m_saveChooser.data(); }

    // "Save a copy…": asks where through the save chooser, then saves there.
    Q_INVOKABLE void saveCopy();
    // Saves a copy at `target`; the status says how it went.
    Q_INVOKABLE void saveCopy(const QUrl &target);
    Q_INVOKABLE void openFolder();
    Q_INVOKABLE void copyPath();
    Q_INVOKABLE void copyText();

    void setStatus(const QString &status);

    // saveCopy()'s run; `documents` is where the chooser starts.
    QCoro::Task<void> _saveCopy(QString documents);

signals:
    void statusChanged();
    void saveChooserChanged();

private:
    QCoro::Task<void> showSaveChooser(HostedDialog *model);

    ShareRequest m_request;
    std::shared_ptr<FileChooser> m_chooser;
    QString m_status;
    QPointer<HostedDialog> m_saveChooser;
    bool m_saving = false;
};

} // namespace veltrane
