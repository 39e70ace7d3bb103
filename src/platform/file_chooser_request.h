#pragma once

// What a file or folder chooser is asked for, shared by the desktop's
// chooser (file_chooser.h) and our own dialog (file_chooser_dialog.h),
// which the desktop's chooser falls back to.

#include <QString>
#include <QStringList>

namespace veltrane {

enum class FileChooserMode { openFile, openFolder, saveFile };

struct FileChooserRequest {
    FileChooserMode mode = FileChooserMode::openFile;
    QString title;
    // The accepting button ("Use backup folder"); the chooser's own when empty.
    QString acceptLabel;
    // Qt's form, "CSV (*.csv)"; none shows every file.
    QStringList nameFilters;
    // Where the chooser starts; the chooser's own choice when empty.
    QString folder;
    // A save's suggested file name.
    QString fileName;
};

// A name filter in the portal's form: its name and its glob patterns.
struct PortalFilter {
    QString name;
    QStringList globs;
};
// "Images (*.jpg *.png)" → {"Images", {"*.jpg", "*.png"}}; a filter without
// parentheses is a name and a pattern alike.
PortalFilter portalFilterOf(const QString &nameFilter);
// (Defined with the portal's chooser, file_chooser.cpp.)

} // namespace veltrane
