/*
 * Finds the folders the application writes to, each taken from a process-wide override when one is
 * set and otherwise from QStandardPaths. The lookups read the overrides on every call and cache
 * nothing, so a change counts from the next lookup. ScopedDirectoryOverride sets all three
 * overrides through the same functions and undoes them when it ends.
 */
#include "platform/documents_dir.h"

#include "util/errors.h"

#include <QDir>
#include <QStandardPaths>

namespace veltrane {

namespace {

// Handed out by reference, so one slot serves both the lookup and the assignment; an empty
// optional means the platform's answer applies.
std::optional<QString> &documentsOverride()
{
    static std::optional<QString> value;
    return value;
}

std::optional<QString> &temporaryOverride()
{
    static std::optional<QString> value;
    return value;
}

std::optional<QString> &userDocumentsOverride()
{
    static std::optional<QString> value;
    return value;
}

QString platformDocumentsDirectory()
{
#ifdef Q_OS_WIN
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
#else
    // The generic data folder plus the application name, so the path does not
    // depend on the organisation or application names set on the process.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Joining the name to an empty base would give a path relative to the working directory; the
    // empty result makes documentsDirectory raise instead.
    if (base.isEmpty())
        return {};
    return QDir(base).filePath(QStringLiteral("Veltrane"));
#endif
}

} // namespace

QString documentsDirectory()
{
    // An override is returned exactly as it was set, without cleaning.
    if (documentsOverride())
        return *documentsOverride();
    const QString path = platformDocumentsDirectory();
    if (path.isEmpty())
        throw FileSystemError(QStringLiteral("The documents directory could not be found."));
    return QDir::cleanPath(path);
}

QString temporaryDirectory()
{
    if (temporaryOverride())
        return *temporaryOverride();
    const QString path = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (path.isEmpty())
        throw FileSystemError(QStringLiteral("The temporary directory could not be found."));
    return QDir::cleanPath(path);
}

QString userDocumentsFolder()
{
    const QString path = userDocumentsOverride()
                             ? *userDocumentsOverride()
                             : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (path.isEmpty())
        return {};
    // Runs for an override as well, so a test's folder comes into being on first use.
    QDir().mkpath(path);
    return QDir::cleanPath(path);
}

void overrideUserDocumentsFolder(std::optional<QString> path)
{
    userDocumentsOverride() = std::move(path);
}

void overrideDocumentsDirectory(std::optional<QString> path)
{
    documentsOverride() = std::move(path);
}

void overrideTemporaryDirectory(std::optional<QString> path)
{
    temporaryOverride() = std::move(path);
}

// The earlier user Documents override is saved in the initialiser, before the body replaces it.
ScopedDirectoryOverride::ScopedDirectoryOverride(const QString &documents, const QString &temporary)
    : m_userDocuments(userDocumentsOverride())
{
    overrideDocumentsDirectory(documents);
    overrideTemporaryDirectory(temporary);
    overrideUserDocumentsFolder(QDir(temporary).filePath(QStringLiteral("Documents")));
}

ScopedDirectoryOverride::~ScopedDirectoryOverride()
{
    overrideDocumentsDirectory(std::nullopt);
    overrideTemporaryDirectory(std::nullopt);
    overrideUserDocumentsFolder(m_userDocuments);
}

} // namespace veltrane
