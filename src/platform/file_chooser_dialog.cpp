/*
 * Runs the application's own file dialog: it lists a folder, follows the user from folder to
 * folder and ends with one path or none. The current folder and its entries change in enter, which
 * activate, up, goTo and accept all use. A choice or a cancel goes through finish, which records
 * the result and asks the view to close; from then on those methods ignore further input. Input
 * that cannot be used leaves the dialog open with a message.
 */
#include "platform/file_chooser_dialog.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace veltrane {

// --- FolderEntriesModel ---------------------------------------------------------

int FolderEntriesModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so an entry has no rows beneath it.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant FolderEntriesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_entries.size())
        return {};
    const Entry &e = m_entries[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return e.name;
    case PathRole:
        return e.path;
    case IsFolderRole:
        return e.folder;
    case AccessibleNameRole:
        return (e.folder ? QStringLiteral("Folder ") : QStringLiteral("File ")) + e.name;
    default:
        return {};
    }
}

QHash<int, QByteArray> FolderEntriesModel::roleNames() const
{
    return {{NameRole, "name"}, {PathRole, "path"}, {IsFolderRole, "isFolder"}, {AccessibleNameRole, "accessibleName"}};
}

void FolderEntriesModel::reset(QList<Entry> entries)
{
    // Compared before the move replaces the old list, and announced after the reset, when
    // listeners can already read the new entries.
    const bool countChanges = entries.size() != m_entries.size();
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
    if (countChanges)
        emit countChanged();
}

// --- FileChooserDialogModel -----------------------------------------------------

namespace {

// A folder that is missing, or a path that names a file, falls back to the home folder, so the
// dialog does not open on an error.
QString startFolder(const QString &wanted)
{
    if (!wanted.isEmpty() && QFileInfo(wanted).isDir())
        return QDir(wanted).absolutePath();
    return QDir::homePath();
}

} // namespace

FileChooserDialogModel::FileChooserDialogModel(FileChooserRequest request, QObject *parent)
    : HostedDialog(parent), m_request(std::move(request)), m_fileName(m_request.fileName)
{
    for (const QString &filter : m_request.nameFilters) {
        const PortalFilter f = portalFilterOf(filter);
        if (!f.globs.isEmpty())
            m_globs.append(f.globs);
    }
    // Comes after the globs are gathered, because the listing already filters by them.
    enter(startFolder(m_request.folder));
}

const QUrl &FileChooserDialogModel::source()
{
    static const QUrl url(QStringLiteral("qrc:/Veltrane/widgets/FileChooserDialog.qml"));
    return url;
}

QString FileChooserDialogModel::acceptLabel() const
{
    if (!m_request.acceptLabel.isEmpty())
        return m_request.acceptLabel;
    switch (m_request.mode) {
    case FileChooserMode::openFolder:
        return QStringLiteral("Use this folder");
    case FileChooserMode::saveFile:
        return QStringLiteral("Save");
    case FileChooserMode::openFile:
        break;
    }
    return QStringLiteral("Open");
}

bool FileChooserDialogModel::canGoUp() const
{
    return !QDir(m_folder).isRoot();
}

void FileChooserDialogModel::setFileName(const QString &name)
{
    if (name == m_fileName)
        return;
    m_fileName = name;
    // A new name withdraws the question about replacing a file, so a confirmation cannot carry
    // over to another one.
    m_replaceAsked.clear();
    emit fileNameChanged();
}

// Passing one glob of any filter is enough, and without globs every name passes. The glob has to
// cover the whole name, and case is ignored: "*.jpg" admits "IMG.JPG" but not "a.jpg.txt".
bool FileChooserDialogModel::admits(const QString &name) const
{
    if (m_globs.isEmpty())
        return true;
    for (const QStringList &globs : m_globs) {
        for (const QString &glob : globs) {
            const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(glob),
                                        QRegularExpression::CaseInsensitiveOption);
            if (re.match(name).hasMatch())
                return true;
        }
    }
    return false;
}

// Returns false and leaves the folder, its entries and a pending replace question untouched when
// the path is no readable folder; only the message changes.
bool FileChooserDialogModel::enter(const QString &path)
{
    const QFileInfo info(path);
    QDir dir(info.absoluteFilePath());
    if (!info.isDir() || !dir.isReadable()) {
        setMessage(QStringLiteral("This folder cannot be opened: %1").arg(QDir::toNativeSeparators(path)));
        return false;
    }
    const QFileInfoList found = dir.entryInfoList(
        folderMode() ? QDir::Dirs | QDir::NoDotAndDotDot : QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
        QDir::NoSort);
    QList<FolderEntriesModel::Entry> folders;
    QList<FolderEntriesModel::Entry> files;
    for (const QFileInfo &f : found) {
        if (f.isHidden())
            continue;
        if (f.isDir())
            folders.append({f.fileName(), f.absoluteFilePath(), true});
        else if (f.isFile() && admits(f.fileName()))
            files.append({f.fileName(), f.absoluteFilePath(), false});
    }
    QCollator collator;
    // Compares runs of digits as numbers, so "scan2" comes before "scan10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const auto byName = [&](const FolderEntriesModel::Entry &a, const FolderEntriesModel::Entry &b) {
        return collator.compare(a.name, b.name) < 0;
    };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    // Folders go first, so the limit below drops files before it drops any folder.
    folders.append(files);
    // A folder of more entries shows the first ones; the path field reaches the rest.
    if (folders.size() > kMaxEntries)
        folders.resize(kMaxEntries);
    // Set before any signal goes out, so that handlers see the new folder together with its
    // entries.
    m_folder = dir.absolutePath();
    m_replaceAsked.clear();
    m_entries.reset(std::move(folders));
    // Clears what an earlier step said; a caller with something to report has to set its message
    // after enter.
    setMessage(QString());
    emit folderChanged();
    return true;
}

void FileChooserDialogModel::activate(int row)
{
    if (m_finished || row < 0 || row >= m_entries.count())
        return;
    // Taken as a copy, because enter replaces the list while it is still handling this path.
    const FolderEntriesModel::Entry entry = m_entries.entries().at(row);
    if (entry.folder) {
        enter(entry.path);
    } else if (saveMode()) {
        // Picking an existing file while saving only fills in the name; accept still asks before
        // it is replaced.
        setFileName(entry.name);
    } else {
        finish(entry.path);
    }
}

void FileChooserDialogModel::up()
{
    if (m_finished || !canGoUp())
        return;
    QDir dir(m_folder);
    dir.cdUp();
    enter(dir.absolutePath());
}

void FileChooserDialogModel::goTo(const QString &typed)
{
    if (m_finished)
        return;
    QString text = typed.trimmed();
    if (text.isEmpty())
        return;
    // Only the user's own home is expanded: "~/data" becomes the home path plus "/data", while
    // "~name" stays an ordinary relative name.
    if (text == QStringLiteral("~") || text.startsWith(QStringLiteral("~/")))
        text = QDir::homePath() + text.mid(1);
    // A relative entry counts from the folder on show; an absolute one is kept as typed.
    const QString path = QDir(m_folder).absoluteFilePath(text);
    const QFileInfo info(path);
    if (info.isDir()) {
        enter(path);
        return;
    }
    if (saveMode()) {
        // The file to save need not exist, only its folder. Typing "/home/u/new.csv" opens
        // "/home/u" and puts "new.csv" in the name field, and the user still has to accept.
        const QFileInfo parent(info.absolutePath());
        if (parent.isDir() && enter(parent.absoluteFilePath())) {
            setFileName(info.fileName());
            return;
        }
    } else if (!folderMode() && info.isFile()) {
        if (admits(info.fileName()))
            finish(info.absoluteFilePath());
        else
            setMessage(QStringLiteral("This file is not of the kind asked for: %1").arg(filterText()));
        return;
    }
    setMessage(QStringLiteral("There is no folder or file at %1").arg(QDir::toNativeSeparators(path)));
}

void FileChooserDialogModel::accept(int row)
{
    if (m_finished)
        return;
    if (folderMode()) {
        finish(m_folder);
        return;
    }
    if (!saveMode()) {
        // The row may be a folder, which activate opens, or a file, which ends the dialog.
        if (row >= 0 && row < m_entries.count())
            activate(row);
        else
            setMessage(QStringLiteral("Choose a file first."));
        return;
    }
    const QString name = m_fileName.trimmed();
    // Refusing a slash and the two dot names keeps the target directly inside the folder on show.
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") ||
        name.contains(QLatin1Char('/'))) {
        setMessage(QStringLiteral("Type a file name."));
        return;
    }
    const QString target = QDir(m_folder).filePath(name);
    const QFileInfo info(target);
    // A name that belongs to a folder opens it, as it cannot be saved over.
    if (info.isDir()) {
        enter(target);
        return;
    }
    // The first press on an existing "a.csv" remembers the target and asks; a second press finds
    // the same target and goes on to finish. Changing the name or entering a folder in between
    // clears it, so the question comes again.
    if (info.exists() && m_replaceAsked != target) {
        m_replaceAsked = target;
        setMessage(QStringLiteral("“%1” already exists. Press %2 again to replace it.").arg(name, acceptLabel()));
        return;
    }
    finish(target);
}

void FileChooserDialogModel::cancel()
{
    // A dismissal that arrives after a choice must not overwrite it with none.
    if (!m_finished)
        finish(std::nullopt);
}

void FileChooserDialogModel::finish(std::optional<QString> path)
{
    m_finished = true;
    // Stored before the close request, since the waiting caller reads it once the dialog has
    // closed.
    m_chosen = std::move(path);
    requestClose();
}

void FileChooserDialogModel::setMessage(const QString &text)
{
    if (text == m_message)
        return;
    m_message = text;
    emit messageChanged();
}

} // namespace veltrane
