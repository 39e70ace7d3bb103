/*
 * Wraps Linux system calls so that files and folders are created, locked, read and moved without a
 * gap between a check and the use that relies on it. Existence is decided by the kernel inside the
 * call that creates or renames, and an input file is examined through the descriptor it is later
 * read from. Errors mostly pass through failWithErrno, which turns errno into an exception type.
 * To publish a file durably, a caller syncs its content, renames it, then syncs the folder.
 */
#include "platform/backup_fs.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace veltrane {

namespace {

QByteArray native(const QString &path) { return QFile::encodeName(path); }

} // namespace

OwnedFd::~OwnedFd()
{
    if (fd >= 0)
        ::close(fd);
}

// The errno value comes in as an argument, so building the message cannot disturb it. ENOENT
// becomes PathNotFoundError, EACCES and EPERM become AccessDeniedError, and the rest a plain
// FileSystemError.
[[noreturn]] void failWithErrno(const QString &what, const QString &path, int error)
{
    const QString text = what + QStringLiteral(" (") + path + QStringLiteral("): ")
        + QString::fromLocal8Bit(std::strerror(error));
    if (error == ENOENT)
        throw PathNotFoundError(text);
    if (error == EACCES || error == EPERM)
        throw AccessDeniedError(text);
    throw FileSystemError(text);
}

void renameNoReplace(const QString &from, const QString &to, const QString &existsMessage)
{
    const QByteArray a = native(from);
    const QByteArray b = native(to);
    if (::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    if (error == EEXIST)
        throw PathExistsError(existsMessage);
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the flag: a hard link fails on an existing
        // name just the same (folders have no such fallback).
        if (::link(a.constData(), b.constData()) == 0) {
            ::unlink(a.constData());
            return;
        }
        // The link's own error replaces the first one. For a folder that is typically EPERM, which
        // is then raised as AccessDeniedError.
        error = errno;
        if (error == EEXIST)
            throw PathExistsError(existsMessage);
    }
    failWithErrno(QStringLiteral("Could not move a file into place"), to, error);
}

void syncFile(const QString &path)
{
    OwnedFd d(::open(native(path).constData(), O_RDONLY | O_CLOEXEC));
    if (d.fd < 0 || ::fsync(d.fd) != 0)
        failWithErrno(QStringLiteral("Could not flush a file"), path, errno);
}

void syncDirectory(const QString &path)
{
    OwnedFd d(::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0 || ::fsync(d.fd) != 0)
        failWithErrno(QStringLiteral("Could not flush a folder"), path, errno);
}

QString privateTempDirectory(const QString &base)
{
    const QString path = base + QStringLiteral("/veltrane-") + QString::number(::getuid());
    const QByteArray n = native(path);
    // EEXIST is accepted because an earlier run may have made the folder; the checks below decide
    // whether that entry can be used.
    if (::mkdir(n.constData(), 0700) != 0 && errno != EEXIST)
        failWithErrno(QStringLiteral("Could not create the temporary folder"), path, errno);
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test instead of
    // passing as its target.
    if (::lstat(n.constData(), &st) != 0)
        failWithErrno(QStringLiteral("Could not read the temporary folder"), path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw FileSystemError(QStringLiteral("The temporary folder is not a private folder: ") + path);
    // A folder of this user with wider permissions, such as 0755, is narrowed to 0700 rather than
    // refused.
    if ((st.st_mode & 0777) != 0700 && ::chmod(n.constData(), 0700) != 0)
        failWithErrno(QStringLiteral("Could not protect the temporary folder"), path, errno);
    return path;
}

QString makeUniqueDirectory(const QString &parent, const QString &prefix)
{
    // mkdtemp overwrites the six X characters in this buffer, so the same array holds the final
    // name afterwards.
    QByteArray pattern = native(parent + QLatin1Char('/') + prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        failWithErrno(QStringLiteral("Could not create a folder"), parent, errno);
    return QFile::decodeName(pattern);
}

InputFile::InputFile(const QString &path, const QString &missingMessage, const QString &notRegularMessage)
{
    // Non-blocking so that a pipe or a device refuses instead of hanging.
    m_fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so it counts as missing too.
        if (errno == ENOENT || errno == ENOTDIR)
            throw PathNotFoundError(missingMessage);
        failWithErrno(QStringLiteral("Could not open a file"), path, errno);
    }
    struct stat st {};
    // The status comes from the open descriptor, so swapping the path afterwards cannot change
    // which file was checked.
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        throw FileSystemError(notRegularMessage);
    }
    // Non-blocking mode was needed only for the open; whoever takes the descriptor through
    // release() gets an ordinary blocking one.
    const int flags = ::fcntl(m_fd, F_GETFL);
    ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
    m_size = st.st_size;
}

InputFile::~InputFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::int64_t InputFile::read(char *buffer, std::int64_t capacity)
{
    // Repeats only when a signal interrupted the call. A result below capacity is normal, so
    // callers read until 0.
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size_t(capacity));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throw FileSystemError(QStringLiteral("Could not read a file: ")
                                  + QString::fromLocal8Bit(std::strerror(errno)));
    }
}

int InputFile::release()
{
    const int fd = m_fd;
    // With -1 stored, the destructor no longer closes the descriptor that now belongs to the
    // caller.
    m_fd = -1;
    return fd;
}

void writeNewFileSynced(const QString &path, const QByteArray &bytes)
{
    // O_EXCL makes an existing name an error, so nothing is overwritten; the process umask may
    // narrow 0644.
    OwnedFd d(::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (d.fd < 0)
        failWithErrno(QStringLiteral("Could not create a file"), path, errno);
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(d.fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(QStringLiteral("Could not write a file"), path, errno);
        }
        p += n;
        left -= n;
    }
    if (::fsync(d.fd) != 0)
        failWithErrno(QStringLiteral("Could not flush a file"), path, errno);
}

TemporaryLock::TemporaryLock(const QString &path)
{
    m_fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // The lock belongs to this open descriptor, so m_fd stays open for the object's lifetime.
    // LOCK_NB turns a lock held elsewhere into an error instead of a wait.
    if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        failWithErrno(QStringLiteral("Could not lock a temporary"), path, errno);
}

TemporaryLock::~TemporaryLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TemporaryLock::isHeld(const QString &path)
{
    OwnedFd d(::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (d.fd < 0)
        return false;
    // The probe tries to take the lock itself. Success means nobody held it, and d's destructor
    // gives it back at once; a path that cannot be opened also counts as not held.
    if (::flock(d.fd, LOCK_EX | LOCK_NB) == 0)
        return false;
    return errno == EWOULDBLOCK;
}

} // namespace veltrane
