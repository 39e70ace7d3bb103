/*
 * Turns a screen's request for a file or folder into a FileChooserRequest and hands it to the
 * chooser along with the host's own dialog. Both pick methods return the chooser's task directly,
 * so its result, including none on cancel, reaches the screen unchanged.
 */
#include "platform/file_picker.h"

#include <QCoroTask>

namespace veltrane {

FilePicker::~FilePicker() = default;

QString FilePicker::nameFilter(PickedFileType type)
{
    switch (type) {
    case PickedFileType::csv:
        return nameFilterForSuffix(QStringLiteral("csv"));
    case PickedFileType::backup:
        return nameFilterForSuffix(QStringLiteral("vlt-backup"));
    }
    // Reached only by a value outside the enum; fileRequest would then pass on one empty filter
    // string.
    return {};
}

// A null chooser is replaced here, so the pick methods can use m_chooser without a check.
DesktopFilePicker::DesktopFilePicker(std::shared_ptr<FileChooser> chooser)
    : m_chooser(chooser ? std::move(chooser) : std::make_shared<DesktopFileChooser>())
{
}

FileChooserRequest DesktopFilePicker::fileRequest(PickedFileType type)
{
    FileChooserRequest request;
    request.mode = FileChooserMode::openFile;
    request.title = type == PickedFileType::csv ? QStringLiteral("Choose a CSV file") : QStringLiteral("Choose a backup");
    request.nameFilters = {FilePicker::nameFilter(type)};
    return request;
}

FileChooserRequest DesktopFilePicker::folderRequest(QString acceptLabel)
{
    FileChooserRequest request;
    request.mode = FileChooserMode::openFolder;
    request.title = QStringLiteral("Choose a folder");
    request.acceptLabel = std::move(acceptLabel);
    return request;
}

QCoro::Task<std::optional<QString>> DesktopFilePicker::pickFile(PickedFileType type, DialogHost *host)
{
    return m_chooser->choose(fileRequest(type), hostedChooserOn(host));
}

QCoro::Task<std::optional<QString>> DesktopFilePicker::pickFolder(QString acceptLabel, DialogHost *host)
{
    return m_chooser->choose(folderRequest(std::move(acceptLabel)), hostedChooserOn(host));
}

} // namespace veltrane
