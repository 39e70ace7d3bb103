/*
 * Keeps a library's backup archives as numbered files in Veltrane/<library id> below a folder the
 * user chose. The blocking work sits in the functions ending in Now, which check the identifiers,
 * resolve the folder afresh and then act by name through a folder handle. The coroutines for list,
 * read, save and remove copy their arguments into a closure and run it on a worker. Opening the
 * folder does its work on the calling thread, and choosing one awaits the picker. No folder state
 * is kept between calls; the only member used here is the opener callback.
 */
#include "data/backup/backup_destination.h"

#include "platform/folder_handle.h"
#include "util/errors.h"
#include "util/worker_runner.h"

#include <QCoroTask>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace veltrane {

namespace {

// A function-local static is initialised once even when threads race, which matters because both
// workers and the direct caller of open() reach this text.
const QString &unavailableText()
{
    static const QString t = QStringLiteral("Backup destination unavailable");
    return t;
}
const QString &linkText()
{
    static const QString t = QStringLiteral("Backup folders must not be symbolic links");
    return t;
}

// Runs before any folder is touched, because both strings become names below the chosen folder.
// Neither pattern admits a slash, so neither string can lead into another directory.
void checkIds(const QString &libraryId, const QString &name)
{
    if (!BackupDestination::libraryId(libraryId) || !BackupDestination::archiveName(name))
        throw FormatError(QStringLiteral("Invalid scoped archive identifier"));
}

// The chosen folder, links of its own path resolved.
FolderHandle destinationFolder(const QString &destination)
{
    // Tested before the absolute-path rule, which a string such as "saf:x" would also fail, so
    // these destinations report "unavailable" rather than the request to select the folder again.
    if (BackupDestination::isNative(destination))
        throw FileSystemError(unavailableText());
    const QUrl url(destination);
    if (!QDir::isAbsolutePath(destination) || url.scheme().compare(QLatin1String("content"), Qt::CaseInsensitive) == 0)
        throw FileSystemError(QStringLiteral("Select the backup folder again to grant persistent access"));
    // canonicalFilePath() gives an empty string for a path that does not exist, so a folder
    // deleted or unmounted since it was chosen ends in the exception below.
    const QString real = QFileInfo(destination).canonicalFilePath();
    std::optional<FolderHandle> folder = real.isEmpty() ? std::nullopt : FolderHandle::openPath(real);
    if (!folder)
        throw FileSystemError(unavailableText());
    return std::move(*folder);
}

// The library's folder; none when it (or "Veltrane") does not exist yet.
std::optional<FolderHandle> libraryFolder(const QString &destination, const QString &libraryId, bool create)
{
    const FolderHandle top = destinationFolder(destination);
    const QString base = QStringLiteral("Veltrane");
    if (create)
        return top.makeSubfolder(base, linkText()).makeSubfolder(libraryId, linkText());
    std::optional<FolderHandle> veltrane = top.subfolder(base, linkText());
    if (!veltrane)
        return std::nullopt;
    return veltrane->subfolder(libraryId, linkText());
}

// The suffix makes the name fail archiveName(), so listNow() leaves out a copy that is still being
// written.
QString partialName(const QString &name) { return name + QStringLiteral(".partial"); }

} // namespace

BackupDestination::BackupDestination(FolderOpener opener) : m_opener(std::move(opener))
{
    // An empty opener falls back to the desktop's own handler, so open() can call m_opener without
    // testing it.
    if (!m_opener)
        m_opener = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

bool BackupDestination::isNative(const QString &destination)
{
    return destination.startsWith(QLatin1String("saf:")) || destination.startsWith(QLatin1String("bookmark:"));
}

bool BackupDestination::archiveName(const QString &name)
{
    // The number has no length limit, which is why newerFirst() compares digits as text instead of
    // converting them.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+\\.vlt-backup$"));
    return pattern.match(name).hasMatch();
}

bool BackupDestination::libraryId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9-]{1,80}$"));
    return pattern.match(id).hasMatch();
}

// Orders by the number before the first dot, highest first. Both names must contain a dot, as
// those that passed archiveName() do.
bool BackupDestination::newerFirst(const QString &a, const QString &b)
{
    auto digits = [](const QString &name) {
        QStringView n = QStringView(name).left(name.indexOf(QLatin1Char('.')));
        // Stops at one digit, so "000" becomes "0" and not an empty view.
        while (n.size() > 1 && n.front() == QLatin1Char('0'))
            n = n.mid(1);
        return n;
    };
    const QStringView x = digits(a);
    const QStringView y = digits(b);
    // With leading zeros gone, the longer run is the larger number: "10.vlt-backup" sorts before
    // "9.vlt-backup", though plain text order would say otherwise.
    if (x.size() != y.size())
        return x.size() > y.size();
    const int c = x.compare(y);
    // Equal lengths make text order equal numeric order. Names with the same number, such as "7"
    // and "07", fall back to the full name, so "7" comes first and distinct names never tie.
    return c != 0 ? c > 0 : a > b;
}

QStringList BackupDestination::listNow(const QString &destination, const QString &libraryId)
{
    // Only the library id needs checking here; the archive name is a fixed valid one to satisfy
    // checkIds().
    checkIds(libraryId, QStringLiteral("0.vlt-backup"));
    const std::optional<FolderHandle> folder = libraryFolder(destination, libraryId, false);
    // A library that has never been saved to this destination has an empty list; that is not an
    // error.
    if (!folder)
        return {};
    QStringList names;
    folder->forEachEntry(maxEntries, QStringLiteral("Too many backup files"),
                         [&names](const QString &name, FolderHandle::Kind kind) {
                             if (kind == FolderHandle::Kind::file && archiveName(name))
                                 names.append(name);
                         });
    std::sort(names.begin(), names.end(), newerFirst);
    // Cut only after sorting, so the entries dropped are the lowest-numbered ones.
    if (names.size() > listLimit)
        names.resize(listLimit);
    return names;
}

void BackupDestination::readNow(const QString &destination, const QString &libraryId, const QString &name,
                                const QString &target, std::int64_t maxBytes)
{
    checkIds(libraryId, name);
    const QString unavailable = QStringLiteral("Archive is unavailable or is a symbolic link");
    const std::optional<FolderHandle> folder = libraryFolder(destination, libraryId, false);
    if (!folder)
        throw FileSystemError(unavailable);
    folder->copyOut(name, target, maxBytes, unavailable, {});
}

QString BackupDestination::saveNow(const QString &destination, const QString &libraryId, const QString &name,
                                   const QString &source, const QStringList &ownLeftovers)
{
    checkIds(libraryId, name);
    // All leftover names are checked before the first removal, since each is turned into a file
    // name to delete.
    for (const QString &leftover : ownLeftovers)
        checkIds(libraryId, leftover);
    const QString exists = QStringLiteral("Archive already exists");
    // The dereference relies on create being true: that path returns a folder or throws, never an
    // empty optional.
    const FolderHandle folder = *libraryFolder(destination, libraryId, true);
    // What a killed save of ours left behind (a save still running holds its
    // lock); nothing else, whatever its name.
    QStringList own = ownLeftovers;
    // Includes the archive being saved, so a partial file from an interrupted attempt under the
    // same name is cleared as well. Finished archives are not touched, because only partial names
    // are removed.
    own << name;
    for (const QString &archive : std::as_const(own))
        if (folder.kindOf(partialName(archive)) == FolderHandle::Kind::file)
            folder.removeUnlockedFile(partialName(archive));
    // Refuses a taken name before the copy is made. The rename below refuses again, for a file
    // that appeared while the copy ran.
    if (folder.kindOf(name) != FolderHandle::Kind::missing)
        throw PathExistsError(exists);
    const QString partial = partialName(name);
    try {
        // The final name comes into being only through the rename after copyIn() has returned, so
        // a copy that fails midway never shows up as an archive.
        folder.copyIn(source, partial, {});
        folder.renameNoReplace(partial, name, exists);
    } catch (...) {
        if (folder.kindOf(partial) != FolderHandle::Kind::missing)
            folder.removeFile(partial);
        throw;
    }
    // Built from the same canonical path that destinationFolder() opened, so the result names the
    // real location even when the destination was given through a link.
    return QFileInfo(destination).canonicalFilePath() + QStringLiteral("/Veltrane/") + libraryId + QLatin1Char('/')
        + name;
}

void BackupDestination::removeNow(const QString &destination, const QString &libraryId, const QString &name)
{
    checkIds(libraryId, name);
    const std::optional<FolderHandle> folder = libraryFolder(destination, libraryId, false);
    if (!folder)
        throw PathNotFoundError(QStringLiteral("Archive is unavailable or is a symbolic link"));
    // Anything but a regular file under this name, a folder for instance, is reported as not found
    // and left alone.
    if (folder->kindOf(name) != FolderHandle::Kind::file)
        throw PathNotFoundError(QStringLiteral("Archive is unavailable or is a symbolic link"));
    folder->removeFile(name);
}

QCoro::Task<QStringList> BackupDestination::list(QString destination, QString libraryId) const
{
    // Captured by value, so the job owns its strings and does not depend on the coroutine's
    // parameters.
    auto work = [destination, libraryId] { return listNow(destination, libraryId); };
    co_return co_await runOnWorker(std::move(work));
}

QCoro::Task<QString> BackupDestination::read(QString destination, QString libraryId, QString name, QString target,
                                             std::int64_t maxBytes) const
{
    auto work = [destination, libraryId, name, target, maxBytes] {
        readNow(destination, libraryId, name, target, maxBytes);
        // readNow() returns nothing; handing back the target gives the awaiting caller the path of
        // the finished copy.
        return target;
    };
    co_return co_await runOnWorker(std::move(work));
}

QCoro::Task<QString> BackupDestination::save(QString destination, QString libraryId, QString name,
                                             QString source, QStringList ownLeftovers) const
{
    auto work = [destination, libraryId, name, source, ownLeftovers] {
        return saveNow(destination, libraryId, name, source, ownLeftovers);
    };
    co_return co_await runOnWorker(std::move(work));
}

QCoro::Task<void> BackupDestination::remove(QString destination, QString libraryId, QString name) const
{
    auto work = [destination, libraryId, name] { removeNow(destination, libraryId, name); };
    co_await runOnWorker(std::move(work));
}

QCoro::Task<void> BackupDestination::open(QString destination) const
{
    // Opened only for its checks: an unusable destination throws here, before the opener is
    // called.
    const FolderHandle checked = destinationFolder(destination);
    (void)checked;
    const QUrl url = QUrl::fromLocalFile(QFileInfo(destination).canonicalFilePath() + QLatin1Char('/'));
    if (!m_opener(url))
        throw FileSystemError(QStringLiteral("Could not open backup folder"));
    co_return;
}

QCoro::Task<std::optional<QVariantMap>> BackupDestination::choose(FilePicker &picker, DialogHost *host)
{
    const std::optional<QString> folder = co_await picker.pickFolder(QStringLiteral("Use backup folder"), host);
    if (!folder)
        co_return std::nullopt;
    // The plain path serves as both id and label. A cancelled pick has already returned an empty
    // optional.
    co_return QVariantMap{{QStringLiteral("id"), *folder}, {QStringLiteral("label"), *folder}};
}

} // namespace veltrane
