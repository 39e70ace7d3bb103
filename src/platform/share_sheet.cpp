/*
 * Saves a copy of a shared file where the user chooses, or puts its path or the shared text on the
 * clipboard, and reports the result through one status text. Saving runs from the plain saveCopy()
 * into the _saveCopy() coroutine, which awaits the chooser and hands the picked path to
 * saveCopy(QUrl), where copyFileIntoPlace() does the copying. The sheet may be destroyed during a
 * wait, so the coroutines check a QPointer before they touch members again.
 */
#include "platform/share_sheet.h"

#include "platform/documents_dir.h"
#include "util/async.h"
#include "util/errors.h"

#include <QCoroSignal>
#include <QCoroTask>

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veltrane {

namespace {

// Takes the errno value as an argument, because clean-up calls such as close() may overwrite errno
// before the message is built.
FileSystemError failure(const QString &what, const QString &path, int error)
{
    return FileSystemError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

void copyFileIntoPlace(const QString &source, const QString &target)
{
    // The partial file sits in the target's own folder, because rename() cannot move a file across
    // file systems.
    const QString partial = target + QStringLiteral(".partial");
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(partial);
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw failure(QStringLiteral("Cannot read"), source, errno);
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw failure(QStringLiteral("Cannot write"), partial, error);
    }
    int error = 0;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), std::size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the end of the source and leaves `error` at 0; a negative count is a
        // real failure, as EINTR was retried above.
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        // write() may take fewer bytes than asked: if it takes 40000 of a 65536-byte block, the
        // next call starts at offset 40000 with 25536 left. An interrupted call is repeated from
        // the same offset.
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t w = ::write(out, buffer.constData() + done, std::size_t(n - done));
            if (w < 0 && errno != EINTR)
                error = errno;
            else if (w > 0)
                done += w;
        }
        if (error != 0)
            break;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    // close() can report a late write error, which also stops the rename; an earlier error is kept
    // as the cause.
    if (::close(out) != 0 && error == 0)
        error = errno;
    ::close(in);
    if (error == 0 && std::rename(to.constData(), QFile::encodeName(target).constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(to.constData());
        throw failure(QStringLiteral("Cannot save"), target, error);
    }
}

QStringList saveNameFilters(const QString &file)
{
    // completeSuffix() starts after the first dot, so "notes.tar.gz" is filtered by "tar.gz", not
    // "gz".
    return {nameFilterForSuffix(QFileInfo(file).completeSuffix())};
}

FileChooserRequest saveCopyRequest(const QString &file, const QString &folder)
{
    FileChooserRequest request;
    request.mode = FileChooserMode::saveFile;
    request.title = QStringLiteral("Save a copy");
    request.fileName = QFileInfo(file).fileName();
    request.folder = folder;
    request.nameFilters = saveNameFilters(file);
    return request;
}

ShareSheetModel::ShareSheetModel(ShareRequest request, std::shared_ptr<FileChooser> chooser, QObject *parent)
    : HostedDialog(parent), m_request(std::move(request)),
      m_chooser(chooser ? std::move(chooser) : std::make_shared<DesktopFileChooser>())
{
}

const QUrl &ShareSheetModel::source()
{
    static const QUrl url(QStringLiteral("qrc:/Veltrane/widgets/ShareSheet.qml"));
    return url;
}

QUrl ShareSheetModel::imagePreview() const
{
    // Only a file the application itself shares reaches the sheet; still,
    // a preview is shown only for what the request names as an image.
    if (!hasFile() || m_request.mimeTypes.isEmpty() || !m_request.mimeTypes.first().startsWith(QStringLiteral("image/")))
        return {};
    return QUrl::fromLocalFile(filePath());
}

QString ShareSheetModel::fileName() const
{
    return hasFile() ? QFileInfo(filePath()).fileName() : QString();
}

QStringList ShareSheetModel::nameFilters() const
{
    return saveNameFilters(filePath());
}

void ShareSheetModel::saveCopy()
{
    // m_saving keeps a second press from opening another chooser while the first is still waiting.
    if (!hasFile() || m_saving)
        return;
    detach(_saveCopy(userDocumentsFolder()), warnOnFailure(QStringLiteral("share sheet save")));
}

QCoro::Task<void> ShareSheetModel::_saveCopy(QString documents)
{
    QPointer<ShareSheetModel> self(this);
    m_saving = true;
    // This copy keeps the chooser alive for the whole wait, even if the sheet is destroyed
    // meanwhile.
    const std::shared_ptr<FileChooser> chooser = m_chooser;
    // Shown inside the sheet: the host shows one dialog at a time, and the
    // sheet is that one.
    ChooserDialogShow inside = [self](HostedDialog *model) -> QCoro::Task<void> {
        if (!self)
            throw StateError(QStringLiteral("The share sheet has closed."));
        return self->showSaveChooser(model);
    };
    std::optional<QString> target;
    try {
        QCoro::Task<std::optional<QString>> choosing = chooser->choose(saveCopyRequest(filePath(), documents), inside);
        target = co_await std::move(choosing);
    } catch (...) {
        // A failed chooser must clear the flag too, or later presses would do nothing.
        if (self)
            self->m_saving = false;
        throw;
    }
    if (!self)
        co_return;
    m_saving = false;
    if (target)
        saveCopy(QUrl::fromLocalFile(*target));
}

QCoro::Task<void> ShareSheetModel::showSaveChooser(HostedDialog *model)
{
    QPointer<ShareSheetModel> self(this);
    QPointer<HostedDialog> shown(model);
    m_saveChooser = model;
    emit saveChooserChanged();
    co_await qCoro(model, &HostedDialog::closeRequested);
    // Another dialog may have taken the slot during the wait and must not be cleared. If the model
    // was destroyed meanwhile, both pointers are null and compare equal, so the change is still
    // announced.
    if (self && self->m_saveChooser == shown) {
        self->m_saveChooser = nullptr;
        emit self->saveChooserChanged();
    }
}

void ShareSheetModel::saveCopy(const QUrl &target)
{
    if (!hasFile() || !target.isLocalFile())
        return;
    const QString path = target.toLocalFile();
    try {
        copyFileIntoPlace(filePath(), path);
        setStatus(QStringLiteral("Saved to %1").arg(path));
    } catch (const FileSystemError &) {
        setStatus(QStringLiteral(
            "Could not access the file or folder. Check access and available storage, then choose it again."));
    }
}

void ShareSheetModel::openFolder()
{
    if (hasFile())
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(filePath()).absolutePath()));
}

void ShareSheetModel::copyPath()
{
    if (!hasFile())
        return;
    QGuiApplication::clipboard()->setText(filePath());
    setStatus(QStringLiteral("Path copied."));
}

void ShareSheetModel::copyText()
{
    QGuiApplication::clipboard()->setText(m_request.text);
    setStatus(QStringLiteral("Copied."));
}

void ShareSheetModel::setStatus(const QString &status)
{
    // An action repeated with the same result emits nothing, such as a second "Copied." in a row.
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

} // namespace veltrane
