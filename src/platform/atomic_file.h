#pragma once

// The file primitive under the secure store and the keyring's key file, kept
// apart from both so that neither has to include the other for it.

#include "util/errors.h"

#include <QByteArray>
#include <QString>

namespace veltrane {

// A failure of the platform's secure key-value store: the sealed file could
// not be read or written, or its key is out of reach right now.
class SecureStoreError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old or the new file: a temporary file beside it (mode 0600) is written,
// flushed and synced, then renamed over the target, and the folder is synced.
// Throws SecureStoreError; the target is untouched on failure.
void writeFileAtomically(const QString &path, const QByteArray &bytes);

} // namespace veltrane
