/*
 * Lets the user choose a cover picture and narrows it when it is too wide. pick() awaits the file
 * chooser, then limitCoverWidth(), which does the decoding and scaling on a worker so the
 * interface stays responsive. An empty result from the scaling step means "use the chosen file",
 * while an empty result from pick() means that the user cancelled. Only a scaled copy is marked
 * temporary, so the caller never takes the user's own picture for one it should remove.
 */
#include "platform/cover_picker.h"

#include "platform/dialog_host.h"
#include "platform/documents_dir.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/worker_runner.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QPainter>
#include <QPointer>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <memory>

namespace veltrane {

CoverPicker::~CoverPicker() = default;

namespace {

// The scaling itself, on the worker: none when the picture is to be used as
// it is.
std::optional<QString> scaleDown(const QString &path, int maxWidth, const QString &folder)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // A picture whose pixels would need more than this is not decoded here.
    reader.setAllocationLimit(kCoverDecodeLimitMb);
    // This asks for the size without decoding the pixels, and it is the stored size, before any
    // rotation.
    const QSize stored = reader.size();
    if (!stored.isValid())
        return std::nullopt;
    // Either side may end up as the width once the orientation is applied.
    if (std::max(stored.width(), stored.height()) <= maxWidth)
        return std::nullopt;
    QImage image = reader.read();
    // A picture that fails to decode or exceeds the limit is null and is left as it is. The width
    // is checked again after rotation: with a limit of 1600, a stored 4000x1200 turned by 90
    // degrees is 1200 wide and needs no scaling.
    if (image.isNull() || image.width() <= maxWidth)
        return std::nullopt;
    // The height follows in proportion: 4000x3000 limited to 1600 becomes 1600x1200.
    image = image.scaledToWidth(maxWidth, Qt::SmoothTransformation);
    if (image.isNull())
        return std::nullopt;

    // Transparent pixels would turn black in a JPEG: those keep PNG.
    const bool alpha = image.hasAlphaChannel();
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("The temporary folder could not be created."));
    const QString target = QDir(folder).filePath(QStringLiteral("cover-") +
                                                 QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                                 (alpha ? QStringLiteral(".png") : QStringLiteral(".jpg")));
    QImageWriter writer(target, alpha ? "png" : "jpeg");
    if (!alpha)
        writer.setQuality(90);
    if (!writer.write(image)) {
        // A failed write may leave a partial file, which no caller would learn the name of.
        QFile::remove(target);
        throw FileSystemError(QStringLiteral("The scaled picture could not be written."));
    }
    return target;
}

} // namespace

QCoro::Task<std::optional<QString>> limitCoverWidth(QString path, int maxWidth, QString temporaryFolder)
{
    // The job owns its strings, so it does not depend on this call's parameters while the worker
    // runs.
    auto job = [path = std::move(path), maxWidth, folder = std::move(temporaryFolder)] {
        return scaleDown(path, maxWidth, folder);
    };
    return runOnWorker(std::move(job));
}

QStringList DesktopCoverPicker::nameFilters()
{
    return {QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.heic *.heif)")};
}

FileChooserRequest DesktopCoverPicker::galleryRequest()
{
    FileChooserRequest request;
    request.mode = FileChooserMode::openFile;
    request.title = QStringLiteral("Choose a cover photo");
    request.nameFilters = nameFilters();
    request.folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return request;
}

// Empty arguments select the defaults. The folder function is stored, not called, so each pick
// that gets a picture asks for the folder anew.
DesktopCoverPicker::DesktopCoverPicker(std::function<QString()> temporaryFolder, std::shared_ptr<FileChooser> chooser)
    : m_temporaryFolder(temporaryFolder ? std::move(temporaryFolder)
                                        : std::function<QString()>([] { return temporaryDirectory(); })),
      m_chooser(chooser ? std::move(chooser) : std::make_shared<DesktopFileChooser>())
{
}

bool DesktopCoverPicker::hasCamera() const
{
    return !QMediaDevices::videoInputs().isEmpty();
}

QCoro::Task<std::optional<PickedCover>> DesktopCoverPicker::pick(CoverPickSource source, int maxWidth, DialogHost *host)
{
    // As this is a coroutine, the exceptions below travel in the task and surface when the caller
    // awaits it.
    if (source == CoverPickSource::camera)
        throw StateError(QStringLiteral("Taking a photo is not available on this device."));
    if (!host)
        throw StateError(QStringLiteral("There is no view to show the file dialog in."));
    // Copies in the coroutine frame replace the members, so nothing below reads this object after
    // the first wait and the picker may be destroyed while the dialog is open.
    const std::function<QString()> folderOf = m_temporaryFolder;
    const std::shared_ptr<FileChooser> chooser = m_chooser;
    QCoro::Task<std::optional<QString>> choosing = chooser->choose(galleryRequest(), hostedChooserOn(host));
    const std::optional<QString> chosen = co_await std::move(choosing);
    if (!chosen)
        co_return std::nullopt;
    const QString path = *chosen;
    const QString folder = folderOf();
    const std::optional<QString> scaled = co_await limitCoverWidth(path, maxWidth, folder);
    if (scaled)
        co_return PickedCover{*scaled, true};
    co_return PickedCover{path, false};
}

} // namespace veltrane
