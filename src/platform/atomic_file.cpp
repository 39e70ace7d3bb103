/*
 * Replaces a file in one visible step: the bytes go to a sibling temporary file, are pushed to the
 * device, and only then is that file renamed over the target. The order matters, since a rename
 * before the sync could leave the final name pointing at incomplete content after a power cut.
 * Failures before or at the rename remove the temporary file once it is open and end in failSave,
 * which throws.
 */
#include "platform/atomic_file.h"
#include "platform/logging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {
// Reads the last error of the calling thread, so it has to run before any clean-up call that could
// replace that value.
QString systemError()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Windows error %1").arg(GetLastError());
#else
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

[[noreturn]] void failSave(const QString &path, const QString &detail)
{
    // The path and the reason go to the log only; the exception carries a general sentence.
    qCWarning(lcPlatform) << "secure settings: writing" << path << "failed:" << detail;
    throw SecureStoreError(QStringLiteral("The secure settings could not be saved."));
}
} // namespace

void writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        failSave(path, QStringLiteral("cannot create the folder"));
    // A sibling name keeps both files in one folder, so the rename need not cross file systems.
    // The name is fixed, so a leftover from a killed run is truncated and reused.
    const QString temp = path + QStringLiteral(".tmp");

#ifdef Q_OS_WIN
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        failSave(path, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString detail = file.errorString();
        file.close();
        QFile::remove(temp);
        failSave(path, detail);
    }
    // flush() only hands Qt's buffer to the system; this call pushes the system's own cache to the
    // device.
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle())))) {
        const QString detail = systemError();
        file.close();
        QFile::remove(temp);
        failSave(path, detail);
    }
    file.close();
    const QString nativeTemp = QDir::toNativeSeparators(temp);
    const QString nativePath = QDir::toNativeSeparators(path);
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(nativeTemp.utf16()), reinterpret_cast<LPCWSTR>(nativePath.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const QString detail = systemError();
        QFile::remove(temp);
        failSave(path, detail);
    }
#else
    const QByteArray tempName = QFile::encodeName(temp);
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        failSave(path, systemError());
    auto abandon = [&](const QString &detail) {
        ::close(fd);
        ::unlink(tempName.constData());
        failSave(path, detail);
    };
    // A leftover temporary file may carry other permissions.
    if (::fchmod(fd, 0600) != 0)
        abandon(systemError());
    // A write may take fewer bytes than asked: with 10 bytes and a first write of 4, done becomes
    // 4 and the next call offers the remaining 6.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon(systemError());
        }
        done += n;
    }
    if (::fsync(fd) != 0)
        abandon(systemError());
    if (::close(fd) != 0) {
        ::unlink(tempName.constData());
        failSave(path, systemError());
    }
    if (::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString detail = systemError();
        ::unlink(tempName.constData());
        failSave(path, detail);
    }
    // Make the rename itself durable.
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place here, so a folder that cannot be opened does not fail
    // the save.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
#endif
}

} // namespace veltrane
