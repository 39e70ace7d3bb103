#pragma once

// The pickers of the import and backup screens: one file of a given type,
// or a folder. Screens reach the picker through the registry, so tests hand
// in a recording fake and the application the desktop one, which shows the
// desktop's chooser (file_chooser.h), our own dialog through the view's host
// where the desktop has none.

#include "platform/file_chooser.h"
#include "platform/dialog_host.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroFwd>

#include <memory>
#include <optional>

namespace veltrane {

// The kinds of file a screen asks for.
enum class PickedFileType { csv, backup };

class FilePicker {
public:
    virtual ~FilePicker();

    // "CSV files (*.csv)" or "Veltrane backups (*.vlt-backup)".
    static QString nameFilter(PickedFileType type);

    // The chosen file's path; none when the user cancelled. `host` shows the dialog.
    virtual QCoro::Task<std::optional<QString>> pickFile(PickedFileType type, DialogHost *host) = 0;
    // The chosen folder's path; `acceptLabel` names the accepting button.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString acceptLabel, DialogHost *host) = 0;
};

class DesktopFilePicker : public FilePicker {
public:
    // The desktop's chooser on the session bus unless one is given.
    explicit DesktopFilePicker(std::shared_ptr<FileChooser> chooser = {});

    // What each pick asks the chooser for.
    static FileChooserRequest fileRequest(PickedFileType type);
    static FileChooserRequest folderRequest(QString acceptLabel);

    QCoro::Task<std::optional<QString>> pickFile(PickedFileType type, DialogHost *host) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString acceptLabel, DialogHost *host) override;

private:
    std::shared_ptr<FileChooser> m_chooser;
};

} // namespace veltrane
