#pragma once

// File-system pieces that archives and restores need to make a file or folder
// appear complete, once, under its final name, and to read files from outside
// without trusting what their status says.

#include "util/errors.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace veltrane {

// A descriptor, closed when it goes out of scope.
struct OwnedFd {
    explicit OwnedFd(int fd) : fd(fd) {}
    ~OwnedFd();
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int fd;
};

// Raises the error kind of `error` (an errno value): "<what> (<path>): <reason>".
[[noreturn]] void failWithErrno(const QString &what, const QString &path, int error);

// Moves `from` to `to` in one step, refusing to replace anything that stands
// at `to` (a check before the rename leaves a window in which another file can
// appear). Works for files and folders. PathExistsError(existsMessage) when
// `to` exists; FileSystemError for any other failure. `from` is untouched on
// failure.
void renameNoReplace(const QString &from, const QString &to, const QString &existsMessage);

// Flushes a file's content (fsync) or a folder's entries (so a rename or a
// new file inside it survives a power cut). FileSystemError on failure.
void syncFile(const QString &path);
void syncDirectory(const QString &path);

// The per-user private temporary folder under `base` ("veltrane-<uid>",
// mode 0700), created when missing. Refused (FileSystemError) when the name is
// a link, not a folder, or not owned by this user: names in a shared
// temporary folder can be planted by anyone.
QString privateTempDirectory(const QString &base);

// A new folder with a unique name "<prefix><random>" inside `parent`, mode
// 0700 (mkdtemp: never an existing name).
QString makeUniqueDirectory(const QString &parent, const QString &prefix);

// One file from outside, opened once: it must be a regular file (a device or
// a pipe is refused without blocking). Reads go through the same descriptor,
// so what was checked is what is read.
class InputFile {
public:
    // FileSystemError(notRegularMessage) for anything but a regular file;
    // PathNotFoundError(missingMessage) when nothing is there.
    InputFile(const QString &path, const QString &missingMessage, const QString &notRegularMessage);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    int descriptor() const { return m_fd; }
    // Size from the status at opening (it may still grow: readers bound their
    // reads themselves).
    std::int64_t statusSize() const { return m_size; }
    // Reads up to `capacity` bytes; 0 at the end. FileSystemError on failure.
    std::int64_t read(char *buffer, std::int64_t capacity);
    // Hands the descriptor over (the caller closes it).
    int release();

private:
    int m_fd = -1;
    std::int64_t m_size = 0;
};

// Writes `bytes` to a new file `path` (created exclusively, mode 0644),
// flushed to the device. FileSystemError when it exists or cannot be written.
void writeNewFileSynced(const QString &path, const QByteArray &bytes);

// A lock on a temporary file or folder, held for as long as the run that
// made it lives; the kernel drops it when the process dies, so a start-up
// sweep can tell a killed run's leftover from a live one's work.
class TemporaryLock {
public:
    // Locks `path` (a file or folder that exists). FileSystemError on failure.
    explicit TemporaryLock(const QString &path);
    ~TemporaryLock();
    TemporaryLock(const TemporaryLock &) = delete;
    TemporaryLock &operator=(const TemporaryLock &) = delete;

    // True when a live run holds `path`'s lock.
    static bool isHeld(const QString &path);

private:
    int m_fd = -1;
};

} // namespace veltrane
