/*
 * Manages the library folders below the documents folder and carries the old single database over
 * into them. recoverLegacy makes a checked snapshot of that database with its covers in the
 * recovered library and writes a record last. seedLocalFromRecovered then needs that record to
 * fill a local library that does not exist yet, so it has to run after the recovery. Both build
 * new files under temporary names and rename them into place, so an interrupted run can start
 * again. The record also makes a retained library show up in the listing, which
 * booksInOtherLibraries walks to count copies.
 */
#include "data/libraries/library_scope_store.h"

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/db/schema.h"
#include "data/logging.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {

const QString kLibraries = QStringLiteral("libraries");
const QString kDatabaseName = QStringLiteral("library.sqlite");
// Its presence is the signal: recoverLegacy stops at it, and available lists a folder other than
// the local one only where it exists.
const QString kRecordName = QStringLiteral("recovery.json");
const QString kLegacyDatabase = QStringLiteral("veltrane.sqlite");
const QString kLegacyCovers = QStringLiteral("book_covers");
// Names of half-written files in an assets folder; never a cover name.
const QString kTempPrefix = QStringLiteral(".incoming-");

QString join(const QString &dir, const QString &name)
{
    return QDir(dir).filePath(name);
}

// ---- files -----------------------------------------------------------------

std::filesystem::path fsPath(const QString &path)
{
    // Goes through UTF-16, so that a path with non-ASCII letters does not depend on the system's
    // narrow encoding.
    return std::filesystem::path(path.toStdU16String());
}

void ensureDirectory(const QString &path)
{
    // The second test catches something other than a folder standing under that name.
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw FileSystemError(QStringLiteral("The folder %1 could not be created.")
                                  .arg(QDir::toNativeSeparators(path)));
}

bool isFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

void removeIfExists(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows a symbolic link and is false for a dangling one, which would still occupy
    // the name; isSymLink() catches that case. The removal takes the link, not its target.
    if (!info.exists() && !info.isSymLink())
        return;
    if (!QFile::remove(path))
        throw FileSystemError(QStringLiteral("The file %1 could not be deleted.")
                                  .arg(QDir::toNativeSeparators(path)));
}

// A database file's journal, WAL and shared-memory files belong to that file
// alone; left beside a new file of the same name they would be replayed into it.
void removeDatabaseSidecars(const QString &databasePath)
{
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        removeIfExists(databasePath + QLatin1String(suffix));
}

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("The file %1 could not be read.")
                                  .arg(QDir::toNativeSeparators(path)));
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure, so the error state is what tells a short
    // read from a complete one.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(QStringLiteral("The file %1 could not be read.")
                                  .arg(QDir::toNativeSeparators(path)));
    return bytes;
}

QString sha256OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("The file %1 could not be read.")
                                  .arg(QDir::toNativeSeparators(path)));
    // The hash reads from the open file in pieces, so a large database is not loaded into memory
    // whole.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
        throw FileSystemError(QStringLiteral("The file %1 could not be read.")
                                  .arg(QDir::toNativeSeparators(path)));
    return QString::fromLatin1(hash.result().toHex());
}

bool syncHandle(QFile &file)
{
    // flush only hands Qt's buffer to the system; the call below asks the system to put it on the
    // disk. Failure is returned, and the callers turn it into their own error.
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Pushes a finished file (a VACUUM INTO target) to the disk before it is
// renamed into place.
void syncFile(const QString &path)
{
    QFile file(path);
    // Opened for writing although nothing is written: _commit on Windows needs a writable handle.
    // ReadWrite does not truncate the content.
    if (!file.open(QIODevice::ReadWrite) || !syncHandle(file))
        throw FileSystemError(QStringLiteral("The file %1 could not be written.")
                                  .arg(QDir::toNativeSeparators(path)));
}

// Makes renames inside the folder survive a power cut (best effort: not every
// platform can open a folder).
void syncDirectory(const QString &dir)
{
#ifndef Q_OS_WIN
    // Neither a folder that cannot be opened nor a failed sync is reported, since the rename
    // itself has already happened.
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(dir);
#endif
}

// Renames `from` to `to`, replacing `to` in one step where it exists.
void renameOver(const QString &from, const QString &to)
{
    std::error_code ec;
    // QFile::rename refuses an existing target, while this call replaces it. Both paths must lie
    // on the same file system, which is why temporary files are made beside their targets.
    std::filesystem::rename(fsPath(from), fsPath(to), ec);
    if (ec)
        throw FileSystemError(QStringLiteral("The file %1 could not be put in place.")
                                  .arg(QDir::toNativeSeparators(to)));
    syncDirectory(QFileInfo(to).absolutePath());
}

// Writes, flushes and syncs `bytes` under `temp`, then renames it to `target`:
// a crash leaves either the old file or the complete new one under `target`.
void writeDurably(const QString &target, const QByteArray &bytes, const QString &temp)
{
    {
        // The block closes the file before the rename, as Windows does not rename a file that is
        // held open this way. A write that takes fewer bytes than given counts as failed, and the
        // temporary file is removed.
        QFile file(temp);
        const bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                        && file.write(bytes) == bytes.size() && syncHandle(file);
        file.close();
        if (!ok) {
            QFile::remove(temp);
            throw FileSystemError(QStringLiteral("The file %1 could not be written.")
                                      .arg(QDir::toNativeSeparators(target)));
        }
    }
    try {
        renameOver(temp, target);
    } catch (...) {
        QFile::remove(temp);
        throw;
    }
}

void writeDurablyInFolder(const QString &target, const QByteArray &bytes)
{
    // The random part keeps two writes in one folder apart. The prefix lets seeding recognise and
    // skip what an interrupted write left behind.
    const QString temp = join(QFileInfo(target).absolutePath(), kTempPrefix + uuidV4());
    writeDurably(target, bytes, temp);
}

// The extension of a file name with its dot, lower-cased; a leading dot (a
// hidden file's name) is not an extension.
QString lowerFileExtension(const QString &fileName)
{
    // The index is -1 without a dot and 0 for a leading one; both give an empty extension.
    // "Front.JPG" gives ".jpg" and "a.tar.gz" gives ".gz".
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return fileName.mid(dot).toLower();
}

QString completedAtNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// ---- SQLite ------------------------------------------------------------------

// Runs one step on the legacy or the staged database. SQLite's own failures
// reach the caller as "Database error: ..." (the startup chain notes them and
// tries again at the next start); every other failure passes unchanged.
template <typename F>
decltype(auto) databaseStep(F &&step)
{
    try {
        return step();
    } catch (const SqliteError &e) {
        throw VeltraneError(QStringLiteral("Database error: %1").arg(e.message()));
    }
}

// The single integer of a one-value query; anything else is not a books
// database we know.
qint64 integerOf(Connection &db, std::string_view sql)
{
    Statement stmt = db.query(sql);
    if (!stmt.step() || stmt.type(0) != SqlType::integer)
        throw FormatError(QStringLiteral("The legacy library could not be read."));
    return stmt.int64(0);
}

void vacuumInto(Connection &db, const QString &target)
{
    // SQLite refuses a target that exists and is not empty, so the callers delete leftovers first.
    // The copy is taken through the connection and so includes committed content still in the WAL,
    // which a plain file copy would miss.
    db.execute("VACUUM INTO ?", target);
}

[[noreturn]] void snapshotVerificationFailed()
{
    throw StateError(QStringLiteral("Recovered snapshot verification failed; original retained."));
}

// Compares the copy with the row count taken from its source, after SQLite's own check of the file
// structure.
void verifySnapshot(Connection &db, qint64 expectedRows)
{
    {
        Statement check = db.query("PRAGMA integrity_check");
        // A sound database answers with the single row "ok"; damage is reported as other text,
        // possibly over several rows, so a second row fails the check too.
        if (!check.step() || check.type(0) != SqlType::text || check.text(0) != QLatin1String("ok")
            || check.step())
            snapshotVerificationFailed();
    }
    Statement count = db.query("SELECT COUNT(*) AS n FROM books");
    if (!count.step() || count.type(0) != SqlType::integer || count.int64(0) != expectedRows)
        snapshotVerificationFailed();
}

// ---- migration steps ---------------------------------------------------------

struct CoverRow {
    SqlValue id; // as stored, whatever its type
    QString storedPath;
};

// Tries the stored path as it is, then its last component in the old cover folder, for a library
// that was moved. "C:\old\book_covers\a.jpg" is looked up as a.jpg there, whatever the platform,
// because backslashes are turned into slashes first. Empty means not found.
QString findCover(const QString &documents, const QString &storedPath)
{
    if (isFile(storedPath))
        return storedPath;
    QString normalized = storedPath;
    normalized.replace(u'\\', u'/');
    const QString name = normalized.section(u'/', -1);
    if (name.isEmpty())
        return {};
    const QString candidate = join(join(documents, kLegacyCovers), name);
    return isFile(candidate) ? candidate : QString();
}

// Puts the cover bytes under their digest name in `assetsDir` and returns the
// name. A file already there with the same bytes is kept; anything else under
// that name (a different or a damaged file) is replaced whole.
QString storeCover(const QString &assetsDir, const QString &source)
{
    const QByteArray bytes = readWholeFile(source);
    const QString digest = sha256Hex(bytes);
    const QString name = digest + lowerFileExtension(QFileInfo(source).fileName());
    const QString target = join(assetsDir, name);
    // The existing file is hashed rather than accepted by its name, so a truncated or altered one
    // is written again.
    if (!(isFile(target) && sha256OfFile(target) == digest))
        writeDurablyInFolder(target, bytes);
    // Reads the result back from the file, whether it was just written or already there, before a
    // book is pointed at it.
    if (sha256OfFile(target) != digest)
        throw StateError(QStringLiteral("Cover verification failed."));
    return name;
}

Json copyCovers(Connection &db, const QString &documents, const QString &assetsDir)
{
    // The rows are collected before the first update, so the query is not still stepping through
    // the table while its rows change.
    std::vector<CoverRow> rows = db.queryList(
        "SELECT id,local_cover_path FROM books WHERE local_cover_path IS NOT NULL",
        [](Statement &row) { return CoverRow{row.value(0), row.text(1)}; });

    // One transaction for all rewrites; a failure rolls them back with the
    // snapshot, which the next attempt makes afresh anyway.
    return db.transaction([&] {
        Json assets = Json::array();
        for (const CoverRow &row : rows) {
            const QString found = findCover(documents, row.storedPath);
            Json entry = Json::object();
            entry["original"] = toStd(row.storedPath);
            // A cover that is not found does not stop the recovery: the book keeps its old path,
            // and the record notes the cover as missing.
            if (found.isEmpty()) {
                entry["status"] = "missing";
                assets.push_back(std::move(entry));
                continue;
            }
            const QString name = storeCover(assetsDir, found);
            // The path is relative to the library folder. Seeding copies the assets under the same
            // names, so the stored paths hold in the local library as well.
            const QString copy = QStringLiteral("assets/") + name;
            db.execute("UPDATE books SET local_cover_path=? WHERE id=?", copy, row.id);
            entry["copy"] = toStd(copy);
            // A SHA-256 is 32 bytes, or 64 hex digits; cutting there drops the extension.
            entry["sha256"] = toStd(name.left(64));
            entry["status"] = "preserved";
            assets.push_back(std::move(entry));
        }
        return assets;
    });
}

} // namespace

LibraryScopeStore::LibraryScopeStore(QString documentsDirectory)
    : m_documents(std::move(documentsDirectory))
{
}

QString LibraryScopeStore::directory(const LibraryScope &scope) const
{
    // The id becomes a folder name: only the forms a scope can legitimately
    // carry, never a path of its own.
    const QString &id = scope.id();
    if (id != LibraryScope::local().id() && id != LibraryScope::recovered().id()
        && !LibraryScope::isDigestId(id))
        throw ArgumentError(QStringLiteral("Invalid library id"));
    return join(join(m_documents, kLibraries), id);
}

// Creates the folder if needed, but not the database file itself.
QCoro::Task<QString> LibraryScopeStore::databaseFile(LibraryScope scope) const
{
    const QString folder = directory(scope);
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        throw FileSystemError(QStringLiteral("The library folder %1 could not be created.")
                                  .arg(QDir::toNativeSeparators(folder)));
    co_return join(folder, kDatabaseName);
}

QCoro::Task<QList<LibraryScope>> LibraryScopeStore::available() const
{
    // The local library is listed first even if its folder does not exist yet. The others follow
    // in no fixed order.
    QList<LibraryScope> scopes{LibraryScope::local()};
    const QDir libraries(join(m_documents, kLibraries));
    if (libraries.exists()) {
        // Hidden and system folders are included, so that a file attribute alone cannot make a
        // library vanish from the list.
        const QFileInfoList entries = libraries.entryInfoList(
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
        const QString recoveredId = LibraryScope::recovered().id();
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            const bool named = name == recoveredId || LibraryScope::isDigestId(name);
            if (!named || !isFile(join(entry.filePath(), kRecordName)))
                continue;
            scopes.append(name == recoveredId ? LibraryScope::recovered()
                                              : LibraryScope::recoveredAccount(name));
        }
    }
    co_return scopes;
}

QCoro::Task<> LibraryScopeStore::retainDeletedAccount(LibraryScope scope) const
{
    // Applies to account libraries; the call does nothing for other kinds. The database is left as
    // it is, and the record alone makes available list the folder.
    if (scope.kind() != LibraryKind::account)
        co_return;
    const QString folder = directory(scope);
    ensureDirectory(folder);

    Json record = Json::object();
    record["version"] = 1;
    record["kind"] = "deleted-account-recovery";
    record["completedAt"] = toStd(completedAtNow());
    const QByteArray bytes = QByteArray::fromStdString(dumpJson(record));

    const QString path = join(folder, kRecordName);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !syncHandle(file))
        throw FileSystemError(QStringLiteral("The file %1 could not be written.")
                                  .arg(QDir::toNativeSeparators(path)));
    co_return;
}

QCoro::Task<> LibraryScopeStore::recoverLegacy() const
{
    const QString legacy = QFileInfo(join(m_documents, kLegacyDatabase)).absoluteFilePath();
    if (!QFileInfo::exists(legacy))
        co_return;

    const QString folder = directory(LibraryScope::recovered());
    ensureDirectory(folder);
    const QString recordPath = join(folder, kRecordName);
    // A record means an earlier run got to its end. Without one the work starts over from the
    // legacy file, even if a recovered database is already in place, because that run stopped
    // before its last step.
    if (QFileInfo::exists(recordPath))
        co_return;

    const QString staging = join(folder, kDatabaseName + QStringLiteral(".staging"));
    // A staging file from an interrupted run would make VACUUM INTO fail.
    removeIfExists(staging);
    removeDatabaseSidecars(staging);

    qint64 rowCount = 0;
    qint64 schema = 0;
    databaseStep([&] {
        // Opened read-only: the legacy library stays as the source for another attempt if a later
        // step fails.
        Connection source(legacy, Connection::OpenMode::readOnly);
        rowCount = integerOf(source, "SELECT COUNT(*) AS n FROM books");
        schema = integerOf(source, "PRAGMA user_version");
        vacuumInto(source, staging);
    });

    Json assets = databaseStep([&] {
        Connection snapshot(staging);
        // Checked before anything is changed in the copy, while its row count can still be held
        // against the source's.
        verifySnapshot(snapshot, rowCount);
        // The cover paths below are written to the snapshot: no trigger the
        // old file carried may run on them.
        Schema::removeForeignObjects(snapshot);
        const QString assetsDir = join(folder, QStringLiteral("assets"));
        ensureDirectory(assetsDir);
        return copyCovers(snapshot, m_documents, assetsDir);
    });

    // The snapshot's connection was closed when the step above returned, so the file is synced,
    // hashed and renamed with no connection of this function on it.
    syncFile(staging);
    // Taken after the cover paths were rewritten, so the digest in the record describes the file
    // that is put in place.
    const QString snapshotSha = sha256OfFile(staging);

    const QString database = join(folder, kDatabaseName);
    removeIfExists(database);
    // Done before the rename, so that the new database never stands beside the journal or WAL of
    // an earlier one.
    removeDatabaseSidecars(database);
    renameOver(staging, database);

    Json record = Json::object();
    record["version"] = 1;
    record["source"] = toStd(QDir::toNativeSeparators(legacy));
    record["sourceSchema"] = schema;
    // Covers the main database file alone; content still in a WAL beside it is in the snapshot but
    // not in this digest.
    record["sourceMainSha256"] = toStd(sha256OfFile(legacy));
    record["rows"] = rowCount;
    record["snapshotSha256"] = toStd(snapshotSha);
    record["assets"] = std::move(assets);
    record["completedAt"] = toStd(completedAtNow());
    const QByteArray bytes = QByteArray::fromStdString(dumpJson(record));
    // Written last: a crash before this point leaves no record, and the next run repeats the
    // recovery.
    writeDurably(recordPath, bytes, recordPath + QStringLiteral(".staging"));
    co_return;
}

QCoro::Task<> LibraryScopeStore::seedLocalFromRecovered() const
{
    const QString recoveredDir = directory(LibraryScope::recovered());
    const QString localDir = directory(LibraryScope::local());
    ensureDirectory(recoveredDir);
    ensureDirectory(localDir);

    const QString localDatabase = join(localDir, kDatabaseName);
    const QString recordPath = join(recoveredDir, kRecordName);
    const QString recoveredDatabase = join(recoveredDir, kDatabaseName);
    // An existing local database is never replaced, so seeding happens at most once as long as
    // that file stays.
    if (QFileInfo::exists(localDatabase) || !QFileInfo::exists(recordPath)
        || !QFileInfo::exists(recoveredDatabase))
        co_return;

    // Text that is not JSON is not a record this version wrote: no seeding.
    const std::optional<Json> record = tryParseJson(readWholeFile(recordPath).toStdString());
    if (!record || !record->is_object())
        co_return;
    // A record without a source does not come from a legacy recovery, so there is nothing to seed
    // from.
    const auto source = record->find("source");
    if (source == record->end() || source->is_null())
        co_return;

    const QString seeding = localDatabase + QStringLiteral(".seeding");
    removeIfExists(seeding);
    removeDatabaseSidecars(seeding);
    databaseStep([&] {
        Connection recovered(recoveredDatabase, Connection::OpenMode::readOnly);
        // As in the recovery, the copy is made through SQLite from a read-only connection, so the
        // recovered library stays unchanged.
        vacuumInto(recovered, seeding);
    });

    // The covers are copied before the database appears under its final name. After a crash in
    // between, the local database is still absent, and the next run resumes here.
    const QDir recoveredAssets(join(recoveredDir, QStringLiteral("assets")));
    if (recoveredAssets.exists()) {
        const QString localAssets = join(localDir, QStringLiteral("assets"));
        ensureDirectory(localAssets);
        const QFileInfoList files = recoveredAssets.entryInfoList(
            QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
        for (const QFileInfo &file : files) {
            if (file.fileName().startsWith(kTempPrefix))
                continue; // a write cut short; never a cover
            const QString target = join(localAssets, file.fileName());
            // Covers are named by the digest of their bytes and renamed into place when complete,
            // so a name already present needs no second copy.
            if (QFileInfo::exists(target))
                continue;
            writeDurablyInFolder(target, readWholeFile(file.filePath()));
        }
    }

    syncFile(seeding);
    removeDatabaseSidecars(localDatabase);
    // The last step, because the existence of this file is what stops later runs.
    renameOver(seeding, localDatabase);
    co_return;
}

namespace {

qint64 liveCopiesOfLibrary(Connection &c)
{
    // Rows marked as deleted are left out; a query without a value counts as 0.
    return c.queryInt64("SELECT COUNT(*) FROM books WHERE deleted = 0").value_or(0);
}

// The count of one library's file, its connection closed on every path.
QCoro::Task<qint64> countLiveCopiesIn(QString file)
{
    auto database = std::make_unique<AppDatabase>(file);
    // co_await is not allowed inside a catch block, so the failure is stored, the database is
    // closed by the common path below, and the exception is rethrown afterwards.
    std::exception_ptr failure;
    qint64 copies = 0;
    try {
        QFuture<qint64> counting = database->run(&liveCopiesOfLibrary);
        copies = co_await counting;
    } catch (...) {
        failure = std::current_exception();
    }
    QFuture<void> closing = database->close();
    co_await closing;
    database.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return copies;
}

} // namespace

// The store is taken by reference and used after suspension points, so it must outlive the task.
// Libraries without live copies are left out of the result.
QCoro::Task<QList<LibraryBookCount>> booksInOtherLibraries(const LibraryScopeStore &store, LibraryScope open)
{
    QCoro::Task<QList<LibraryScope>> listing = store.available();
    const QList<LibraryScope> libraries = co_await std::move(listing);
    QList<LibraryBookCount> out;
    for (const LibraryScope &library : libraries) {
        if (library.id() == open.id())
            continue;
        // The try block covers one library, so a file that cannot be opened or counted is logged
        // and the loop goes on with the next.
        try {
            QCoro::Task<QString> locating = store.databaseFile(library);
            const QString file = co_await std::move(locating);
            QCoro::Task<qint64> counting = countLiveCopiesIn(file);
            const qint64 copies = co_await std::move(counting);
            if (copies > 0)
                out.append({library, copies});
        } catch (const std::exception &error) {
            qCWarning(lcData).noquote() << "Counting the copies of library" << library.id() << "failed:" << error.what();
        }
    }
    co_return out;
}

} // namespace veltrane
