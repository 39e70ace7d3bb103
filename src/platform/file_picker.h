#pragma once

// The pickers of the import and backup screens: one file of a given type,
// or a folder. Screens reach the picker through the registry, so tests hand
// in a recording fake and the application the desktop one, which shows Qt's
// file dialogs through the view's host.

#include "platform/ui_host.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

// The kinds of file a screen asks for.
enum class PickedFileType { csv, backup };

class FilePicker {
public:
    virtual ~FilePicker();

    // "CSV (*.csv)" or "Veltrane backup (*.vlt-backup)".
    static QString nameFilter(PickedFileType type);

    // The chosen file's path; none when the user cancelled. `host` shows the dialog.
    virtual QCoro::Task<std::optional<QString>> pickFile(PickedFileType type, UiHost *host) = 0;
    // The chosen folder's path; `acceptLabel` names the accepting button.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString acceptLabel, UiHost *host) = 0;
};

// What a desktop file dialog is asked for and what it tells back; its QML
// (FilePickerDialog.qml of the shared widgets) binds to it.
class FilePickerChoice : public HostedDialog {
    Q_OBJECT
    Q_PROPERTY(bool folder READ folder CONSTANT)
    Q_PROPERTY(QStringList nameFilters READ nameFilters CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString acceptLabel READ acceptLabel CONSTANT)
public:
    FilePickerChoice(bool folder, QStringList nameFilters, QString title, QString acceptLabel);

    bool folder() const { return m_folder; }
    QStringList nameFilters() const { return m_nameFilters; }
    QString title() const { return m_title; }
    QString acceptLabel() const { return m_acceptLabel; }
    const std::optional<QString> &chosen() const { return m_chosen; }

    // Only a local file or folder counts; anything else reads as cancelled.
    Q_INVOKABLE void choose(const QUrl &url);

private:
    bool m_folder;
    QStringList m_nameFilters;
    QString m_title;
    QString m_acceptLabel;
    std::optional<QString> m_chosen;
};

class DesktopFilePicker : public FilePicker {
public:
    static const QUrl &dialogSource();

    QCoro::Task<std::optional<QString>> pickFile(PickedFileType type, UiHost *host) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString acceptLabel, UiHost *host) override;
};

} // namespace veltrane
