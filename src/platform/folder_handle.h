#pragma once

// A folder held open by its descriptor, and the file operations inside it
// that never follow a symbolic link: each name is opened with O_NOFOLLOW
// relative to the descriptor (openat), so a link swapped in after a check is
// refused by the operation itself, not only by the check before it.

#include "util/errors.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace veltrane {

class FolderHandle {
public:
    enum class Kind { missing, folder, file, link, other };

    // Opens an existing folder by its full path (its own last component must
    // not be a link). Nothing when it does not exist or is not a folder.
    static std::optional<FolderHandle> openPath(const QString &path);

    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    ~FolderHandle();

    // What stands at `name`, links not followed.
    Kind kindOf(const QString &name) const;
    // The subfolder `name`; nothing when missing. FileSystemError(linkMessage)
    // when it is a link or anything else than a folder.
    std::optional<FolderHandle> subfolder(const QString &name, const QString &linkMessage) const;
    // Like subfolder, creating it (mode 0700) when missing.
    FolderHandle makeSubfolder(const QString &name, const QString &linkMessage) const;

    // Calls `visit` with each entry's name and kind (without "." and "..").
    // Fails with FileSystemError(tooManyMessage) at entry maxEntries + 1.
    void forEachEntry(int maxEntries, const QString &tooManyMessage,
                      const std::function<void(const QString &, Kind)> &visit) const;

    // Copies the regular file `name` (not a link) to the new file `target`
    // (created exclusively), at most `maxBytes` bytes; returns the bytes
    // copied. FileSystemError(unavailableMessage) when `name` is missing, a
    // link or not a regular file.
    std::int64_t copyOut(const QString &name, const QString &target, std::int64_t maxBytes,
                         const QString &unavailableMessage, const std::function<void()> &check) const;
    // Copies the local file `source` to the new file `name` here (created
    // exclusively, not following a link), flushed. The new file is locked
    // while it is written, so a sweep can tell it from a killed run's leftover.
    void copyIn(const QString &source, const QString &name, const std::function<void()> &check) const;
    // Moves `from` to `to` inside this folder without replacing anything:
    // PathExistsError(existsMessage) when `to` exists. Flushes the folder.
    void renameNoReplace(const QString &from, const QString &to, const QString &existsMessage) const;
    // Removes the file `name` (a link is removed, never its target).
    // PathNotFoundError when nothing is there.
    void removeFile(const QString &name) const;
    // Removes `name` when it is a file nobody holds locked (a leftover).
    bool removeUnlockedFile(const QString &name) const;

private:
    explicit FolderHandle(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Copies the local file at `path` into the new file `target`, reading at most
// `maxBytes` bytes: it must be a regular file once links are resolved (a pipe
// or a device is refused without blocking). Returns the bytes copied.
std::int64_t copyRegularFileBounded(const QString &path, const QString &target, std::int64_t maxBytes,
                                    const QString &missingMessage, const QString &notRegularMessage,
                                    const std::function<void()> &check);

} // namespace veltrane
