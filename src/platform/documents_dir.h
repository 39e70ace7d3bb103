#pragma once

#include <QString>
#include <optional>

namespace veltrane {

// The application-documents directory: on Windows the user's Documents
// folder, elsewhere $XDG_DATA_HOME/Veltrane (by default
// ~/.local/share/Veltrane). Raises FileSystemError when the platform names
// none. Nothing is created.
QString documentsDirectory();

// The user's own Documents folder (where a saved copy of a shared file goes
// by default), created when missing; empty when the platform names none.
QString userDocumentsFolder();

// The platform's temporary directory. Raises FileSystemError when there is none.
QString temporaryDirectory();

// Process-wide replacements, for tests; std::nullopt restores the platform's.
void overrideDocumentsDirectory(std::optional<QString> path);
void overrideTemporaryDirectory(std::optional<QString> path);
void overrideUserDocumentsFolder(std::optional<QString> path);

// Replaces both directories for the lifetime of the object, and the user's
// Documents folder with "Documents" inside the temporary one: no test saves
// into the real one.
class ScopedDirectoryOverride {
public:
    ScopedDirectoryOverride(const QString &documents, const QString &temporary);
    ~ScopedDirectoryOverride();
    ScopedDirectoryOverride(const ScopedDirectoryOverride &) = delete;
    ScopedDirectoryOverride &operator=(const ScopedDirectoryOverride &) = delete;

private:
    std::optional<QString> m_userDocuments;
};

} // namespace veltrane
