#include "platform/file_picker.h"

#include "util/errors.h"

#include <QCoroTask>
#include <QPointer>

#include <memory>

namespace veltrane {

namespace {

QCoro::Task<std::optional<QString>> showChoice(UiHost *host, bool folder, QStringList filters, QString title,
                                               QString acceptLabel)
{
    QPointer<UiHost> ui(host);
    if (!ui)
        throw StateError(QStringLiteral("There is no view to show the file dialog in."));
    // Deleted later: the dialog's QML may still hold it while it closes.
    std::unique_ptr<FilePickerChoice, void (*)(FilePickerChoice *)> choice(
        new FilePickerChoice(folder, std::move(filters), std::move(title), std::move(acceptLabel)),
        [](FilePickerChoice *c) { c->deleteLater(); });
    const QUrl source = DesktopFilePicker::dialogSource();
    co_await ui->showHostedDialog(source, choice.get());
    co_return choice->chosen();
}

} // namespace

FilePicker::~FilePicker() = default;

QString FilePicker::nameFilter(PickedFileType type)
{
    switch (type) {
    case PickedFileType::csv:
        return QStringLiteral("CSV (*.csv)");
    case PickedFileType::backup:
        return QStringLiteral("Veltrane backup (*.vlt-backup)");
    }
    return {};
}

FilePickerChoice::FilePickerChoice(bool folder, QStringList nameFilters, QString title, QString acceptLabel)
    : m_folder(folder), m_nameFilters(std::move(nameFilters)), m_title(std::move(title)),
      m_acceptLabel(std::move(acceptLabel))
{
}

void FilePickerChoice::choose(const QUrl &url)
{
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    if (!path.isEmpty())
        m_chosen = path;
    requestClose();
}

const QUrl &DesktopFilePicker::dialogSource()
{
    static const QUrl url(QStringLiteral("qrc:/Veltrane/widgets/FilePickerDialog.qml"));
    return url;
}

QCoro::Task<std::optional<QString>> DesktopFilePicker::pickFile(PickedFileType type, UiHost *host)
{
    const QString title = type == PickedFileType::csv ? QStringLiteral("Choose a CSV file")
                                                      : QStringLiteral("Choose a backup");
    return showChoice(host, false, {FilePicker::nameFilter(type)}, title, QString());
}

QCoro::Task<std::optional<QString>> DesktopFilePicker::pickFolder(QString acceptLabel, UiHost *host)
{
    return showChoice(host, true, {}, QStringLiteral("Choose a folder"), std::move(acceptLabel));
}

} // namespace veltrane
