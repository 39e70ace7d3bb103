/*
 * Works on the entries of a folder through its open descriptor, so renaming or replacing the
 * folder's path does not redirect later calls. openPath, subfolder and makeSubfolder yield
 * handles, each the sole owner of its descriptor. Copies to a target path go through copyOpened,
 * which creates the target, moves the bytes and flushes them; copyIn writes inside the folder
 * under a lock that removeUnlockedFile tests. Calling renameNoReplace after copyIn gives an
 * already flushed file its final name.
 */
#include "platform/folder_handle.h"

#include "platform/backup_fs.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace veltrane {

namespace {

QByteArray encodedName(const QString &name) { return QFile::encodeName(name); }

// The mode must come from a stat that does not follow links, as in kindOf; otherwise a link would
// be reported as whatever it points to.
FolderHandle::Kind kindOfMode(mode_t mode)
{
    if (S_ISLNK(mode))
        return FolderHandle::Kind::link;
    if (S_ISDIR(mode))
        return FolderHandle::Kind::folder;
    if (S_ISREG(mode))
        return FolderHandle::Kind::file;
    return FolderHandle::Kind::other;
}

// write may take fewer bytes than offered, so the loop advances by what was taken: if 300 of 1000
// bytes go out, the next call offers the remaining 700. An interrupted call is repeated.
void writeAll(int fd, const char *p, std::int64_t n, const QString &name)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, size_t(n));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(QStringLiteral("Could not write a file"), name, errno);
        }
        p += w;
        n -= w;
    }
}

// Copies from `in` to `out` until the end or `maxBytes`.
std::int64_t pump(int in, int out, std::int64_t maxBytes, const QString &name, const std::function<void()> &check)
{
    std::vector<char> buffer(1 << 20);
    std::int64_t total = 0;
    while (total < maxBytes) {
        // Runs before each block, so a check that throws stops a long copy within one block; the
        // exception passes through to the caller.
        if (check)
            check();
        // Caps the last read at what the limit leaves: with maxBytes 1,500,000 the first read asks
        // for 1,048,576 bytes and, if that is filled, the second for 451,424. A longer source is
        // cut there without an error, so a total equal to maxBytes does not tell whether the
        // source ended.
        const std::int64_t want = std::min<std::int64_t>(std::int64_t(buffer.size()), maxBytes - total);
        const ssize_t r = ::read(in, buffer.data(), size_t(want));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(QStringLiteral("Could not read a file"), name, errno);
        }
        if (r == 0)
            break;
        writeAll(out, buffer.data(), r, name);
        total += r;
    }
    return total;
}

int createTarget(const QString &target)
{
    // O_EXCL makes an existing name, even a dangling link, an error instead of overwriting it.
    const int fd = ::open(encodedName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        failWithErrno(QStringLiteral("Could not create a file"), target, errno);
    return fd;
}

// Any failure after creation, including a throwing check, deletes the partial target and passes
// the exception on. createTarget stays outside the try block: when it fails because the name is
// taken, the file already there must not be deleted.
std::int64_t copyOpened(int in, const QString &target, std::int64_t maxBytes, const std::function<void()> &check)
{
    OwnedFd out(createTarget(target));
    try {
        const std::int64_t n = pump(in, out.fd, maxBytes, target, check);
        if (::fsync(out.fd) != 0)
            failWithErrno(QStringLiteral("Could not flush a file"), target, errno);
        return n;
    } catch (...) {
        ::unlink(encodedName(target).constData());
        throw;
    }
}

} // namespace

std::optional<FolderHandle> FolderHandle::openPath(const QString &path)
{
    // O_NOFOLLOW covers the last component only; links earlier in the path are followed. Every
    // failure gives nothing, a denied permission included.
    const int fd = ::open(encodedName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return FolderHandle(fd);
}

// -1 marks a handle that owns nothing, so the moved-from object's destructor closes nothing and
// the descriptor is closed once.
FolderHandle::FolderHandle(FolderHandle &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FolderHandle::Kind FolderHandle::kindOf(const QString &name) const
{
    struct stat st {};
    if (::fstatat(m_fd, encodedName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing name is an answer; other failures throw, so they cannot be mistaken for
        // absence.
        if (errno == ENOENT)
            return Kind::missing;
        failWithErrno(QStringLiteral("Could not read a file's status"), name, errno);
    }
    return kindOfMode(st.st_mode);
}

std::optional<FolderHandle> FolderHandle::subfolder(const QString &name, const QString &linkMessage) const
{
    const int fd = ::openat(m_fd, encodedName(name).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return FolderHandle(fd);
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (error == ENOENT)
        return std::nullopt;
    if (error == ELOOP || error == ENOTDIR)
        throw FileSystemError(linkMessage);
    failWithErrno(QStringLiteral("Could not open a folder"), name, error);
}

FolderHandle FolderHandle::makeSubfolder(const QString &name, const QString &linkMessage) const
{
    // An existing name is accepted here and judged by subfolder, which refuses a link or a file.
    // An existing folder keeps its own mode.
    if (::mkdirat(m_fd, encodedName(name).constData(), 0700) != 0 && errno != EEXIST)
        failWithErrno(QStringLiteral("Could not create a folder"), name, errno);
    std::optional<FolderHandle> made = subfolder(name, linkMessage);
    if (!made)
        throw PathNotFoundError(QStringLiteral("The folder vanished while it was created: ") + name);
    return std::move(*made);
}

void FolderHandle::forEachEntry(int maxEntries, const QString &tooManyMessage,
                                const std::function<void(const QString &, Kind)> &visit) const
{
    // The stream owns a duplicate, so this handle stays open.
    const int dup = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opening "." instead of calling dup gives the stream its own read position, so each listing
    // starts at the first entry.
    if (dup < 0)
        failWithErrno(QStringLiteral("Could not list a folder"), QStringLiteral("."), errno);
    DIR *dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        failWithErrno(QStringLiteral("Could not list a folder"), QStringLiteral("."), errno);
    }
    struct Closer {
        DIR *d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    int seen = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                failWithErrno(QStringLiteral("Could not list a folder"), QStringLiteral("."), errno);
            return;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // Counted after the dot entries are skipped. With maxEntries 3, three entries are visited
        // and the fourth throws, so the caller may have handled some entries before the failure.
        if (++seen > maxEntries)
            throw FileSystemError(tooManyMessage);
        const QString name = QFile::decodeName(entry->d_name);
        Kind kind = Kind::other;
        switch (entry->d_type) {
        case DT_REG: kind = Kind::file; break;
        case DT_DIR: kind = Kind::folder; break;
        case DT_LNK: kind = Kind::link; break;
        // Some file systems do not report a type, so the entry is looked up; it may come back as
        // missing if it was removed meanwhile.
        case DT_UNKNOWN: kind = kindOf(name); break;
        default: break;
        }
        visit(name, kind);
    }
}

std::int64_t FolderHandle::copyOut(const QString &name, const QString &target, std::int64_t maxBytes,
                                   const QString &unavailableMessage, const std::function<void()> &check) const
{
    // Without O_NONBLOCK, opening a pipe that has no writer would hang before the type check below
    // could refuse it.
    OwnedFd in(::openat(m_fd, encodedName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.fd < 0) {
        if (errno == ENOENT || errno == ELOOP)
            throw FileSystemError(unavailableMessage);
        failWithErrno(QStringLiteral("Could not open a file"), name, errno);
    }
    struct stat st {};
    // Checks the opened descriptor, not the name, so the file tested is the one that is copied.
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw FileSystemError(unavailableMessage);
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
    return copyOpened(in.fd, target, maxBytes, check);
}

// Unlike copyOut, a failure leaves the partial file under `name`; removeUnlockedFile can clear it
// once the lock is gone.
void FolderHandle::copyIn(const QString &source, const QString &name, const std::function<void()> &check) const
{
    InputFile in(source, QStringLiteral("The archive to save is missing."),
                 QStringLiteral("The archive to save is not a regular file."));
    OwnedFd out(::openat(m_fd, encodedName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        failWithErrno(QStringLiteral("Could not create a file"), name, errno);
    // The lock belongs to this open file, so the system drops it even when the process is killed.
    if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0)
        failWithErrno(QStringLiteral("Could not lock a file"), name, errno);
    pump(in.descriptor(), out.fd, std::numeric_limits<std::int64_t>::max(), name, check);
    if (::fsync(out.fd) != 0)
        failWithErrno(QStringLiteral("Could not flush a file"), name, errno);
}

void FolderHandle::renameNoReplace(const QString &from, const QString &to, const QString &existsMessage) const
{
    const QByteArray a = encodedName(from);
    const QByteArray b = encodedName(to);
    if (::syscall(SYS_renameat2, m_fd, a.constData(), m_fd, b.constData(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EEXIST)
            throw PathExistsError(existsMessage);
        // These two codes mean the flag or the call is unsupported, which leads to the link
        // fallback; anything else is a real failure. In the fallback both names exist briefly, and
        // `to` is complete from the start.
        if (error != EINVAL && error != ENOSYS)
            failWithErrno(QStringLiteral("Could not move a file into place"), to, error);
        // A file system without the flag: a hard link refuses an existing
        // name just the same.
        if (::linkat(m_fd, a.constData(), m_fd, b.constData(), 0) != 0) {
            error = errno;
            if (error == EEXIST)
                throw PathExistsError(existsMessage);
            failWithErrno(QStringLiteral("Could not move a file into place"), to, error);
        }
        ::unlinkat(m_fd, a.constData(), 0);
    }
    // Flushing the folder makes the new name itself durable. A failure here is thrown after the
    // move, so `to` already exists by then.
    if (::fsync(m_fd) != 0)
        failWithErrno(QStringLiteral("Could not flush a folder"), to, errno);
}

void FolderHandle::removeFile(const QString &name) const
{
    if (::unlinkat(m_fd, encodedName(name).constData(), 0) != 0)
        failWithErrno(QStringLiteral("Could not delete a file"), name, errno);
    ::fsync(m_fd);
}

bool FolderHandle::removeUnlockedFile(const QString &name) const
{
    OwnedFd fd(::openat(m_fd, encodedName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0)
        return false;
    struct stat st {};
    // The lock attempt does not wait: a file that copyIn is still writing fails it and is kept. A
    // false result also covers a missing name, a link and a failed delete.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    return ::unlinkat(m_fd, encodedName(name).constData(), 0) == 0;
}

std::int64_t copyRegularFileBounded(const QString &path, const QString &target, std::int64_t maxBytes,
                                    const QString &missingMessage, const QString &notRegularMessage,
                                    const std::function<void()> &check)
{
    InputFile in(path, missingMessage, notRegularMessage);
    return copyOpened(in.descriptor(), target, maxBytes, check);
}

} // namespace veltrane
