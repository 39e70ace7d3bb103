#pragma once

// The place that holds a library's weekly archives: a folder the user chose,
// with "Veltrane/<library id>/" inside it. A destination is a text; one that
// starts with "saf:" or "bookmark:" names a grant kept by a platform's own
// storage access, which this desktop build has no channel for, so every
// operation on it fails with "Backup destination unavailable".
//
// Every name is checked before any file is touched. Inside the chosen folder
// (whose own links are resolved first) nothing is followed: the folders and
// archives are opened relative to their parent's descriptor without following
// links, so a link planted after a check is refused all the same. No state:
// create one where needed.

#include "platform/file_picker.h"

#include <QCoroFwd>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

namespace veltrane {

class BackupDestination {
public:
    // Shows a folder in the desktop's file browser; false when it refused.
    using FolderOpener = std::function<bool(const QUrl &)>;

    static constexpr int listLimit = 32;
    static constexpr int maxEntries = 10000;

    // `opener` defaults to the desktop's.
    explicit BackupDestination(FolderOpener opener = {});

    static bool isNative(const QString &destination);
    // "<digits>.vlt-backup", ASCII digits only.
    static bool archiveName(const QString &name);
    static bool libraryId(const QString &id);
    // Orders archive names by their number, newest (largest) first, at any
    // length: "100.vlt-backup" before "99.vlt-backup".
    static bool newerFirst(const QString &a, const QString &b);

    // The library's archives, newest first, at most 32. Empty when the
    // library folder was never made.
    QCoro::Task<QStringList> list(QString destination, QString libraryId) const;
    // Copies the archive into the new local file `target` (at most
    // `maxBytes` bytes, through the descriptor that was checked) and returns
    // `target`.
    QCoro::Task<QString> read(QString destination, QString libraryId, QString name, QString target,
                              std::int64_t maxBytes) const;
    // Saves `source` as the archive `name`; the name appears only by a final
    // rename that never replaces. Returns the saved file's path. Of the
    // ".partial" files in the folder only those of `name` and of
    // `ownLeftovers` (archive names whose save this installation began and
    // never finished) are removed: any other may be another installation's
    // save under way in a shared folder.
    QCoro::Task<QString> save(QString destination, QString libraryId, QString name, QString source,
                              QStringList ownLeftovers = {}) const;
    QCoro::Task<void> remove(QString destination, QString libraryId, QString name) const;
    QCoro::Task<void> open(QString destination) const;

    // The folder picker with "Use backup folder"; {"id", "label"} (both the
    // folder's path) or none when cancelled.
    static QCoro::Task<std::optional<QVariantMap>> choose(FilePicker &picker, DialogHost *host);

    // The synchronous forms, for the worker threads above and for tests.
    static QStringList listNow(const QString &destination, const QString &libraryId);
    static void readNow(const QString &destination, const QString &libraryId, const QString &name,
                        const QString &target, std::int64_t maxBytes);
    static QString saveNow(const QString &destination, const QString &libraryId, const QString &name,
                           const QString &source, const QStringList &ownLeftovers = {});
    static void removeNow(const QString &destination, const QString &libraryId, const QString &name);

private:
    FolderOpener m_opener;
};

} // namespace veltrane
