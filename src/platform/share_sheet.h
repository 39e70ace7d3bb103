#pragma once

// The desktop's share sheet: an in-app sheet behind UiHost::share. For a
// file it offers "Save a copy…" (a real save dialog; the copy is written
// under a ".partial" name, flushed and renamed into place), "Open folder"
// and "Copy path"; for a text alone, "Copy".

#include "platform/ui_host.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace veltrane {

// Copies `source` to `target` so that `target` appears complete or not at
// all: written to `target`.partial, flushed to disk, then renamed over it.
// Throws FileSystemError; the partial file is removed on failure.
void copyFileIntoPlace(const QString &source, const QString &target);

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
public:
    explicit ShareSheetModel(ShareRequest request, QObject *parent = nullptr);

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

    Q_INVOKABLE void saveCopy(const QUrl &target);
    Q_INVOKABLE void openFolder();
    Q_INVOKABLE void copyPath();
    Q_INVOKABLE void copyText();

signals:
    void statusChanged();

private:
    void setStatus(const QString &status);

    ShareRequest m_request;
    QString m_status;
};

} // namespace veltrane
