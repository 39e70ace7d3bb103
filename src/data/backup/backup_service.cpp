/*
 * Writes a library out as an archive and builds a new library from one, with blocking work sent to
 * workers while coroutines await it. An export goes from database snapshot to partial file,
 * through an inspection and then to its final name. A restore inspects the archive, takes a safety
 * export of the open library, and fills a staging folder with rows, covers and a recovery record
 * before renaming it. Both lock their temporaries, which is how removeLeftovers tells a live run
 * from a dead one. The caller's token is handed down the steps, so a cancel surfaces as an
 * exception and takes the same cleanup path as an error.
 */
#include "data/backup/backup_service.h"

#include "data/backup/backup_channel.h"
#include "data/backup/backup_snapshot.h"
#include "data/backup/backup_worker.h"
#include "data/covers/cover_asset_store.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "platform/backup_fs.h"
#include "util/async.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/worker_runner.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <sqlite3.h>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane {

namespace {

// One text for the early test and for both renames, so a clash reads the same at whichever step it
// is found.
const QString &existsText()
{
    static const QString t = QStringLiteral("A backup already exists at that destination.");
    return t;
}

bool pathExists(const QString &path)
{
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone. stat would report such a name as free.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void makeFolders(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("Could not create the folder ") + path);
}

// Creates an empty file under a fresh temporary name, exclusively.
void createExclusive(const QString &path)
{
    // With O_CREAT and O_EXCL the kernel makes the test and the creation one step, and fails if
    // anything stands at the path. The descriptor is closed again at once, because what matters
    // here is that the name now belongs to this run; the export worker is given the path, not the
    // descriptor.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw FileSystemError(QStringLiteral("Could not create the temporary file ") + path);
    ::close(fd);
}

void removeTree(const QString &path)
{
    // The link test comes first because isFile and isDir follow links: a link to a folder must
    // lose only the link, not the folder's contents. A path that does not exist matches neither
    // branch, so callers may pass one that was already moved or never made.
    QFileInfo info(path);
    if (info.isSymLink() || info.isFile())
        QFile::remove(path);
    else if (info.isDir())
        QDir(path).removeRecursively();
}

Json scopeJson(const LibraryScope &scope)
{
    Json j = Json::object();
    j["id"] = scope.id().toStdString();
    j["kind"] = kindName(scope.kind()).toStdString();
    // An absent value is written as an explicit null, so both keys are present in every scope
    // object.
    j["apiBase"] = scope.apiBase() ? Json(scope.apiBase()->toStdString()) : Json(nullptr);
    j["userId"] = scope.userId() ? Json(*scope.userId()) : Json(nullptr);
    return j;
}

// A partial archive can stand in any folder the user chose; the start-up
// sweep finds it through this record in the documents folder, written before
// the partial exists and removed once it is gone.
class PendingRecord {
public:
    PendingRecord(const QString &documents, const QString &partial)
        : m_path(documents + QStringLiteral("/backup-pending/") + uuidV4())
    {
        // Not flushed to the device: a killed run keeps it in the page
        // cache, and after a power cut a stray ".partial" is still never
        // read as an archive.
        makeFolders(QFileInfo(m_path).absolutePath());
        // NewOnly makes the open fail if the name is taken, so one run cannot overwrite the record
        // of another.
        QFile file(m_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(partial.toUtf8()) < 0)
            throw FileSystemError(QStringLiteral("Could not record the partial archive."));
    }
    // exportReporting creates the record before its try block, so this runs after the catch has
    // deleted the partial and the snapshot folder. Removing it earlier would leave a moment in
    // which a killed run's partial could no longer be found.
    ~PendingRecord() { QFile::remove(m_path); }
    PendingRecord(const PendingRecord &) = delete;
    PendingRecord &operator=(const PendingRecord &) = delete;

private:
    QString m_path;
};


// One INSERT per table and key order, prepared once and reused for every row
// that has those keys in that order (all of them, in an archive we wrote).
// Values are bound straight from the inspection's text arena, which outlives
// the statements.
class RowInserter {
public:
    explicit RowInserter(Connection &c) : m_db(c.handle()) {}
    ~RowInserter()
    {
        for (auto &entry : m_statements)
            sqlite3_finalize(entry.second);
    }
    RowInserter(const RowInserter &) = delete;
    RowInserter &operator=(const RowInserter &) = delete;

    // A new table: statements of the last one go.
    void startTable(const std::string &table)
    {
        // The statement cache is keyed by key indices, and those count within one table's key
        // list. Index 0 can mean another column in the next table, so a statement kept across
        // tables would insert into the wrong place.
        for (auto &entry : m_statements)
            sqlite3_finalize(entry.second);
        m_statements.clear();
        m_table = table;
    }

    // `text(cell)` gives the text to bind for a text cell.
    template <typename Text>
    void insert(const BackupTable &rows, std::size_t begin, std::size_t end, const Text &text)
    {
        // The shape is the raw bytes of the row's key indices, four per cell. A row with keys 0
        // and 2 gives an eight-byte string; the same keys as 2 and 0 give a different one and so a
        // second statement, because parameters are bound by position. The buffer is a member so
        // that its capacity is reused from row to row.
        m_shape.clear();
        for (std::size_t i = begin; i < end; ++i)
            m_shape.append(reinterpret_cast<const char *>(&rows.cells[i].key), sizeof(std::uint32_t));
        sqlite3_stmt *stmt = statementFor(rows, begin, end);
        // SQLite numbers parameters from 1, while the cells start at `begin`.
        int index = 1;
        for (std::size_t i = begin; i < end; ++i, ++index) {
            const BackupCell &cell = rows.cells[i];
            int rc = SQLITE_OK;
            switch (cell.kind) {
            case BackupCell::integer: rc = sqlite3_bind_int64(stmt, index, cell.i); break;
            case BackupCell::real: rc = sqlite3_bind_double(stmt, index, cell.d); break;
            case BackupCell::text: {
                const std::string_view t = text(cell);
                // SQLITE_STATIC tells SQLite not to copy the text, so the bytes must stay put
                // until the bindings are cleared below. Both sources do: the inspection's own
                // text, and the cover entry map, which insertRows declares before the inserter.
                rc = sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            }
            case BackupCell::null: rc = sqlite3_bind_null(stmt, index); break;
            }
            if (rc != SQLITE_OK)
                fail(rc);
        }
        // The result is kept before the reset, and the statement is reset and its bindings cleared
        // before a failure is thrown. It thus holds no pointer into the row's text afterwards. An
        // INSERT yields no rows, so SQLITE_DONE is the one good outcome.
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc != SQLITE_DONE)
            fail(rc);
    }

private:
    sqlite3_stmt *statementFor(const BackupTable &rows, std::size_t begin, std::size_t end)
    {
        if (const auto found = m_statements.find(m_shape); found != m_statements.end())
            return found->second;
        std::string sql;
        if (begin == end) {
            // A row without cells needs its own form, since SQLite does not accept an empty column
            // list.
            sql = "INSERT INTO " + quotedName(m_table) + " DEFAULT VALUES";
        } else {
            sql = "INSERT INTO " + quotedName(m_table) + " (";
            for (std::size_t i = begin; i < end; ++i) {
                if (i > begin)
                    sql += ',';
                // Names cannot be bound as parameters, so they are quoted into the SQL. insertRows
                // has by then checked each key of the row against the table's real columns. For
                // keys a and b the text ends in "VALUES (?,?)".
                sql += quotedName(rows.keys[rows.cells[i].key]);
            }
            sql += ") VALUES (";
            for (std::size_t i = begin; i < end; ++i)
                sql += i > begin ? ",?" : "?";
            sql += ')';
        }
        sqlite3_stmt *stmt = nullptr;
        const int rc = sqlite3_prepare_v3(m_db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            fail(rc);
        }
        m_statements.emplace(m_shape, stmt);
        return stmt;
    }

    [[noreturn]] void fail(int rc) const
    {
        throw SqliteError(rc, sqlite3_extended_errcode(m_db), QString::fromUtf8(sqlite3_errmsg(m_db)));
    }

    sqlite3 *m_db;
    std::string m_table;
    std::string m_shape;
    std::unordered_map<std::string, sqlite3_stmt *> m_statements;
};

// Rows between two progress reports: each report is a queued call on the
// interface thread, and one per row would cost more than the row.
constexpr std::int64_t kRowsPerReport = 512;

struct RestoredCounts {
    std::int64_t books = 0;
    std::int64_t withoutCover = 0;
};

// Step 6 of a restore: every row of the inspection into the new database,
// inside one transaction. Returns the number of books after the inserts.
RestoredCounts insertRows(Connection &c, const BackupInspection &inspection, const BackupToken &token,
                        const std::shared_ptr<detail::InterfaceProgress> &channel, std::int64_t total)
{
    const QString phase = QStringLiteral("Restoring library");
    // Called for every row and once more after each table, so a cancel is noticed within one row.
    // It throws, which leaves the transaction callback before the remaining rows go in.
    const auto stopCheck = [&] { channel->check(token); };
    // A stored cover reference becomes its asset entry, a path inside the
    // new library.
    std::unordered_map<std::string, std::string> entryOf;
    for (const auto &[reference, entry] : inspection.coverReferences)
        entryOf.emplace(reference.toStdString(), entry.toStdString());
    RowInserter inserter(c);
    std::int64_t done = 0;
    for (const QString &name : backupTables()) {
        const std::string table = name.toStdString();
        std::vector<std::string> columns;
        {
            Statement info = c.query("PRAGMA table_info(" + quotedName(table) + ")");
            const int column = info.requireColumn("name");
            while (info.step())
                columns.push_back(info.utf8(column));
        }
        const BackupTable *rows = inspection.table(name);
        // A table that the archive lacks is skipped and keeps what the new database already holds.
        if (!rows)
            continue;
        // Which archive keys are columns here, decided once per key.
        std::vector<bool> known(rows->keys.size());
        // Set only for the books table, so a key of the same name elsewhere is stored as it
        // stands. In books, a reference with an entry in the map is replaced by that entry's path,
        // and one without an entry is inserted unchanged.
        std::optional<std::uint32_t> coverKey;
        for (std::size_t k = 0; k < rows->keys.size(); ++k) {
            known[k] = std::find(columns.begin(), columns.end(), rows->keys[k]) != columns.end();
            if (name == QLatin1String("books") && rows->keys[k] == "local_cover_path")
                coverKey = std::uint32_t(k);
        }
        const auto text = [&](const BackupCell &cell) -> std::string_view {
            const std::string_view t = rows->textOf(cell);
            if (coverKey && cell.key == *coverKey)
                if (const auto entry = entryOf.find(std::string(t)); entry != entryOf.end())
                    return entry->second;
            return t;
        };
        inserter.startTable(table);
        for (std::size_t row = 0; row < rows->rowCount(); ++row) {
            stopCheck();
            const auto [begin, end] = rows->rowCells(row);
            // The test is made on the cells, not on the key list: a key unknown to this schema is
            // refused only when a row really uses it. Dropping such a cell silently would lose
            // data.
            for (std::size_t i = begin; i < end; ++i)
                if (!known[rows->cells[i].key])
                    throw FormatError(QStringLiteral("Backup contains unsupported columns."));
            inserter.insert(*rows, begin, end, text);
            ++done;
            // With 1000 rows in total this reports at 512 and at 1000; the second test makes sure
            // the last row is shown even when it is not a multiple of 512.
            if (done % kRowsPerReport == 0 || done == total)
                detail::InterfaceProgress::post(channel, BackupProgress{phase, done, total, 0, 0});
        }
        stopCheck();
    }
    c.markChanged("books");
    RestoredCounts counts;
    // The count is read back from the table instead of taken from `done`, which also covers the
    // rows of other tables. restoreReporting compares it with the inspection's book count.
    counts.books = c.queryInt64("SELECT COUNT(*) AS n FROM books").value_or(0);
    // As the shelf's no-cover filter sees a copy.
    counts.withoutCover = c.queryInt64("SELECT COUNT(*) FROM books WHERE deleted = 0 AND COALESCE(cover_url, '') = '' "
                                       "AND COALESCE(local_cover_path, '') = ''")
                              .value_or(0);
    return counts;
}

// Writes a new file (created exclusively), not yet flushed.
void writeNewFile(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        failWithErrno(QStringLiteral("Could not create a file"), path, errno);
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    // write may take fewer bytes than offered. Of 10000 bytes a call might take 4096; the pointer
    // then moves on by 4096 and 5904 are left for the next round. A call interrupted by a signal
    // before it wrote anything is simply repeated. An empty file skips the loop.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so the value is saved first for the message.
            const int error = errno;
            ::close(fd);
            failWithErrno(QStringLiteral("Could not write a file"), path, error);
        }
        p += n;
        left -= n;
    }
    // Some file systems report a failed write only on close, so its result counts as part of the
    // write.
    if (::close(fd) != 0)
        failWithErrno(QStringLiteral("Could not write a file"), path, errno);
}

// Flushes everything written to the file system that holds `folder`.
void syncFileSystemOf(const QString &folder)
{
    // syncfs takes any open descriptor on the file system, so the folder itself serves and no
    // cover has to be opened again. It flushes other files on that file system too.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        failWithErrno(QStringLiteral("Could not flush a folder"), folder, errno);
    const int rc = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0)
        failWithErrno(QStringLiteral("Could not flush a folder"), folder, error);
}

// Step 8 of a restore, as one job off the interface thread: every cover
// written, then all of them flushed by one sync of their file system (a
// flush per file waits on the device once per cover, which for thousands of
// small covers costs more than everything else), then each read back and its
// digest checked. Progress: one report per cover checked.
void restoreCovers(const QString &staging, const std::vector<BackupEntry> &covers, const BackupToken &token,
                   const std::shared_ptr<detail::InterfaceProgress> &channel)
{
    const auto stopCheck = [&] { channel->check(token); };
    std::int64_t total = 0;
    for (const BackupEntry &entry : covers)
        total += entry.size;
    for (const BackupEntry &entry : covers) {
        stopCheck();
        const QString file = staging + QLatin1Char('/') + entry.name;
        makeFolders(QFileInfo(file).absolutePath());
        writeNewFile(file, entry.bytes);
    }
    syncFileSystemOf(staging);
    std::int64_t done = 0;
    std::int64_t checked = 0;
    for (const BackupEntry &entry : covers) {
        // The second pass starts only after the sync. For covers of 100 and 300 bytes it reports 1
        // of 2 entries with 100 of 400 bytes, then 2 of 2 with 400 of 400. The digest is compared
        // after its report, so a cover that fails has already been counted.
        stopCheck();
        const QString digest = hashBackupFile(staging + QLatin1Char('/') + entry.name, {}, stopCheck);
        done += entry.size;
        ++checked;
        detail::InterfaceProgress::post(channel, BackupProgress{QStringLiteral("Checking file checksum"), checked,
                                                                std::int64_t(covers.size()), done, total});
        if (digest != entry.sha256)
            throw StateError(QStringLiteral("Restored cover verification failed."));
    }
}

// The staging database is closed and its worker joined before the folder
// is renamed or removed.
QCoro::Task<> closeAndJoin(std::unique_ptr<AppDatabase> &database)
{
    // The caller's pointer is taken by reference and emptied, so a second call does nothing.
    // restoreReporting relies on this: it closes before the covers are written and calls again on
    // the common way out.
    if (database) {
        co_await toTask(database->close());
        database.reset();
    }
}

} // namespace

// The database is borrowed, not owned. The operations are coroutines that use it and the other
// members after they resume, so both the service and the database must live until every started
// operation has finished.
BackupService::BackupService(AppDatabase &database, LibraryScope scope, LibraryScopeStore store,
                             QString temporaryBase)
    : m_database(&database), m_scope(std::move(scope)), m_store(std::move(store)),
      m_temporaryBase(std::move(temporaryBase))
{
}

QCoro::Task<QString> BackupService::exportScope(QString target, BackupToken token,
                                                BackupProgressCallback progress) const
{
    BackupExportResult result = co_await exportReporting(std::move(target), std::move(token), std::move(progress));
    co_return std::move(result.path);
}

// The arguments are taken by value because a coroutine goes on after its caller's expression has
// ended; references to temporaries would dangle at the first suspension. On failure or cancel the
// target name is left untouched until the rename, and the temporaries are removed before the
// exception goes on.
QCoro::Task<BackupExportResult> BackupService::exportReporting(QString target, BackupToken token,
                                                               BackupProgressCallback progress) const
{
    // 1.
    checkCancelled(token);
    if (progress)
        progress(BackupProgress{QStringLiteral("Capturing library"), 0, 0, 0, 0});
    // 2.
    if (pathExists(target))
        throw StateError(existsText());
    // 3.
    const CoverAssetStore covers(m_store.directory(m_scope));
    const QString parent = QFileInfo(target).absolutePath();
    makeFolders(parent);

    // The partial stands beside the target because a rename cannot cross file systems. A target
    // "/x/a.vlt-backup" gives "/x/a.vlt-backup.<uuid>.partial" and the folder
    // "/x/a.vlt-backup.<uuid>.partial.snapshot". removeLeftovers depends on both endings and
    // builds the second name from the first.
    const QString partial = target + QLatin1Char('.') + uuidV4() + QStringLiteral(".partial");
    const QString snapshotFolder = partial + QStringLiteral(".snapshot");
    const PendingRecord pending(m_store.documentsDirectory(), partial);
    std::optional<TemporaryLock> partialLock;
    std::optional<TemporaryLock> snapshotLock;
    const BackupWorker worker(m_temporaryBase);
    BackupCoverOmissions omissions;
    try {
        createExclusive(partial);
        // The lock marks the file as in use, so a removeLeftovers that runs meanwhile passes over
        // it. The locks are optionals declared outside the try, which lets the success path and
        // the catch release them before removing anything.
        partialLock.emplace(partial);
        // 4.
        if (::mkdir(QFile::encodeName(snapshotFolder).constData(), 0700) != 0)
            throw FileSystemError(QStringLiteral("Could not create the snapshot folder."));
        // mkdir, unlike mkpath, fails when the folder exists, so this run locks and later deletes
        // only a folder it made. Mode 0700 keeps the library's records from other users.
        snapshotLock.emplace(snapshotFolder);
        const QString records = snapshotFolder + QStringLiteral("/records.json");
        const BackupSnapshot snapshot = co_await BackupSnapshot::write(*m_database, records, covers, token, progress);
        checkCancelled(token);
        omissions = snapshot.omissions;

        // 5.
        Json params = Json::object();
        params["path"] = partial.toStdString();
        params["recordsPath"] = records.toStdString();
        Json counts = Json::object();
        for (const auto &[table, n] : snapshot.counts)
            counts[table.toStdString()] = n;
        params["counts"] = std::move(counts);
        Json files = Json::object();
        for (const auto &[reference, file] : snapshot.covers)
            files[reference.toStdString()] = file.toStdString();
        params["covers"] = std::move(files);
        params["scope"] = scopeJson(m_scope);
        params["schema"] = AppDatabase::schemaVersion;
        co_await worker.run(BackupOperation::exportArchive, std::move(params), token, progress);

        // 6. Nothing takes the final name unless it passed the reader.
        co_await inspectWith(partial, token, progress, defaultBudget, false);

        // 7.
        checkCancelled(token);
        // Flushes wait on the device: off the interface thread.
        const auto moveIntoPlace = [partial, target, parent] {
            // The test in step 2 only fails early and saves the work; a file that appears at the
            // target during the export is caught here. The folder is flushed after the rename
            // because the new name is an entry in the folder, not in the file.
            renameNoReplace(partial, target, existsText());
            syncDirectory(parent);
        };
        co_await runOnWorker(moveIntoPlace);
    } catch (...) {
        // 8.
        partialLock.reset();
        snapshotLock.reset();
        removeTree(partial);
        removeTree(snapshotFolder);
        throw;
    }
    partialLock.reset();
    snapshotLock.reset();
    // The partial is not removed here, since it now bears the target name. The snapshot folder has
    // served its purpose once the worker has read the records.
    removeTree(snapshotFolder);
    co_return BackupExportResult{target, omissions};
}

QCoro::Task<BackupInspection> BackupService::inspectWith(QString archive, BackupToken token,
                                                         BackupProgressCallback progress, std::int64_t budget,
                                                         bool keepBytes) const
{
    // Shared by the export's self-check, the public inspect and the restore. Only the restore asks
    // to keep the bytes, because it writes the cover files from them; the others need no cover
    // contents in memory.
    Json params = Json::object();
    params["path"] = archive.toStdString();
    params["schema"] = AppDatabase::schemaVersion;
    params["budget"] = budget;
    params["keepBytes"] = keepBytes;
    const BackupWorker worker(m_temporaryBase);
    BackupWorkerResult result = co_await worker.run(BackupOperation::inspect, std::move(params), token, progress);
    co_return std::get<BackupInspection>(std::move(result));
}

QCoro::Task<BackupInspection> BackupService::inspect(QString archive, BackupToken token,
                                                     BackupProgressCallback progress,
                                                     std::int64_t maxExpandedBytes) const
{
    co_return co_await inspectWith(std::move(archive), std::move(token), std::move(progress), maxExpandedBytes,
                                   false);
}

QCoro::Task<QString> BackupService::checksum(QString file, BackupToken token, BackupProgressCallback progress) const
{
    Json params = Json::object();
    params["path"] = file.toStdString();
    const BackupWorker worker(m_temporaryBase);
    BackupWorkerResult result = co_await worker.run(BackupOperation::hash, std::move(params), token, progress);
    co_return std::get<QString>(std::move(result));
}

QCoro::Task<LibraryScope> BackupService::restoreRecovered(QString archive, BackupToken token,
                                                          BackupProgressCallback progress) const
{
    BackupRestoreResult result =
        co_await restoreReporting(std::move(archive), std::move(token), std::move(progress));
    co_return std::move(result.scope);
}

// Nothing of the new library is visible under its final name before step 10. The inspection stays
// in the coroutine's frame for the whole restore, since the rows and the covers are both taken
// from it and the archive is not read again.
QCoro::Task<BackupRestoreResult> BackupService::restoreReporting(QString archive, BackupToken token,
                                                                 BackupProgressCallback progress) const
{
    // 1.
    const BackupInspection inspection = co_await inspectWith(archive, token, progress, defaultBudget, true);
    // Refused here, before the safety export, so an archive that cannot be restored costs no
    // further work and leaves no files.
    for (const BackupTable &t : inspection.tables)
        if (t.unrestorable)
            throw FormatError(QStringLiteral("Invalid backup records."));

    // 2.
    const QString backups = m_store.directory(m_scope) + QStringLiteral("/backups");
    makeFolders(backups);
    // Microseconds since the epoch make the name differ between restores: 1 second and 5
    // microseconds would give "before-restore-1000005.vlt-backup".
    const QString preRestore = backups + QStringLiteral("/before-restore-")
        + QString::number(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count())
        + QStringLiteral(".vlt-backup");
    // The safety export must succeed before anything of the new library is created; if it throws,
    // the restore ends here. It is not removed when a later step fails.
    const BackupExportResult safety = co_await exportReporting(preRestore, token, progress);

    // 3.
    const LibraryScope scope = LibraryScope::recoveredAccount(sha256Hex(uuidV4().toUtf8()));
    const QString folder = m_store.directory(scope);
    // A sibling of the final folder, so that step 10 is a plain rename within one parent. The
    // ending is the one removeLeftovers sweeps for.
    const QString staging = folder + QStringLiteral(".staging");
    checkCancelled(token);

    std::unique_ptr<AppDatabase> database;
    std::optional<TemporaryLock> stagingLock;
    // co_await is not allowed inside a catch handler, yet the database must be closed with one.
    // The exception is therefore carried out of the handler and thrown again after the cleanup,
    // which success and failure share.
    std::exception_ptr failure;
    std::int64_t copiesWithoutCover = 0;
    try {
        makeFolders(QFileInfo(staging).absolutePath());
        if (::mkdir(QFile::encodeName(staging).constData(), 0755) != 0)
            throw FileSystemError(QStringLiteral("Could not create the staging folder."));
        stagingLock.emplace(staging);
        // 4.
        database = std::make_unique<AppDatabase>(staging + QStringLiteral("/library.sqlite"));
        // 5.
        std::int64_t total = 0;
        for (const BackupTable &t : inspection.tables)
            total += std::int64_t(t.rowCount());
        if (progress)
            progress(BackupProgress{QStringLiteral("Restoring library"), 0, total, 0, 0});
        // 6.
        QObject receiver;
        auto channel = std::make_shared<detail::InterfaceProgress>();
        channel->receiver = &receiver;
        channel->progress = progress;
        // The lambda captures nothing; all it needs is passed as arguments. The inspection goes by
        // pointer to avoid copying the archive's contents, which holds because this frame stays
        // suspended until the transaction has ended.
        const RestoredCounts counts = co_await toTask(database->transaction(
            [](Connection &c, const BackupInspection *i, const BackupToken &t,
               const std::shared_ptr<detail::InterfaceProgress> &ch, std::int64_t n) { return insertRows(c, *i, t, ch, n); },
            &inspection, token, channel, total));
        channel->finish();
        copiesWithoutCover = counts.withoutCover;
        // 7.
        if (counts.books != inspection.bookCount())
            throw StateError(QStringLiteral("Restored collection verification failed."));
        co_await closeAndJoin(database);

        // 8.
        std::vector<BackupEntry> covers;
        // An entry name is also its path below the staging folder: "assets/a.jpg" ends up as
        // "<staging>/assets/a.jpg". That is the same path insertRows stored for the cover
        // reference.
        for (const BackupEntry &entry : inspection.entries)
            if (entry.name.startsWith(QLatin1String("assets/")))
                covers.push_back(entry);
        if (!covers.empty()) {
            checkCancelled(token);
            QObject coverReceiver;
            auto coverChannel = std::make_shared<detail::InterfaceProgress>();
            coverChannel->receiver = &coverReceiver;
            coverChannel->progress = progress;
            // Named first: a lambda made inside the co_await expression is
            // destroyed twice by this compiler.
            const auto writeCovers = [staging, covers, token, coverChannel] {
                restoreCovers(staging, covers, token, coverChannel);
            };
            co_await runOnWorker(writeCovers);
            coverChannel->finish();
        }
        const bool hasAssets = inspection.assetCount() > 0;

        // 9. The manifest goes in as the value it parsed to, written anew,
        // so the record is JSON whatever spacing the archive's bytes had.
        const std::optional<Json> manifest = tryParseJson(inspection.manifest.toStdString());
        if (!manifest || !manifest->is_object())
            throw FormatError(QStringLiteral("Unsupported backup version."));
        Json recovery = Json::object();
        recovery["version"] = 1;
        recovery["kind"] = "restored-backup";
        recovery["sourceManifest"] = *manifest;
        recovery["preRestoreBackup"] = preRestore.toStdString();
        recovery["completedAt"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        const std::string record = dumpJson(recovery);
        // The record is written last, after rows and covers have been checked. The staging folder
        // is flushed after it so that its entries are on the device before the folder gets its
        // final name. Without covers there is no assets folder to flush.
        const auto writeRecord = [staging, hasAssets, bytes = QByteArray::fromStdString(record)] {
            if (hasAssets)
                syncDirectory(staging + QStringLiteral("/assets"));
            writeNewFileSynced(staging + QStringLiteral("/recovery.json"), bytes);
            syncDirectory(staging);
        };
        co_await runOnWorker(writeRecord);

        // 10.
        checkCancelled(token);
        const auto moveIntoPlace = [staging, folder] {
            renameNoReplace(staging, folder, existsText());
            syncDirectory(QFileInfo(folder).absolutePath());
        };
        co_await runOnWorker(moveIntoPlace);
    } catch (...) {
        failure = std::current_exception();
    }
    // 11.
    co_await closeAndJoin(database);
    stagingLock.reset();
    // After a successful rename nothing stands at this path and the call does nothing. After a
    // failure it deletes the half-built library, which is why the database had to be closed first.
    removeTree(staging);
    if (failure)
        std::rethrow_exception(failure);
    co_return BackupRestoreResult{scope, copiesWithoutCover, safety.omissions};
}

void BackupService::removeLeftovers(const LibraryScopeStore &store, const QString &temporaryBase)
{
    const auto sweep = [](const QString &folder, const QStringList &patterns) {
        QDir dir(folder);
        for (const QFileInfo &info : dir.entryInfoList(patterns, QDir::AllEntries | QDir::Hidden | QDir::System
                                                                     | QDir::NoDotAndDotDot)) {
            const QString path = info.absoluteFilePath();
            // A link is not tested for a lock, since that would concern its target; removeTree
            // then deletes just the link. Anything else stays while a live run holds it.
            if (!info.isSymLink() && TemporaryLock::isHeld(path))
                continue;
            removeTree(path);
        }
    };
    const QString libraries = store.documentsDirectory() + QStringLiteral("/libraries");
    sweep(libraries, {QStringLiteral("*.staging")});
    for (const QFileInfo &library : QDir(libraries).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Following a linked library would sweep a folder that lies outside the documents folder.
        if (library.isSymLink())
            continue;
        sweep(library.absoluteFilePath() + QStringLiteral("/backups"),
              {QStringLiteral("*.partial"), QStringLiteral("*.partial.snapshot")});
    }
    // Partial archives wherever they were written.
    const QString pending = store.documentsDirectory() + QStringLiteral("/backup-pending");
    for (const QFileInfo &record : QDir(pending).entryInfoList(QDir::Files | QDir::Hidden)) {
        QFile file(record.absoluteFilePath());
        // An unreadable or linked record is left in place, as there is no path to act on.
        if (record.isSymLink() || !file.open(QIODevice::ReadOnly))
            continue;
        const QString partial = QString::fromUtf8(file.read(4096));
        file.close();
        // The record names only our own temporaries; anything else is
        // left alone whatever it says.
        if (QFileInfo(partial).isAbsolute() && partial.endsWith(QStringLiteral(".partial"))) {
            // The record stays along with a held partial: if that run is killed later, the next
            // sweep still needs it.
            if (TemporaryLock::isHeld(partial))
                continue;
            removeTree(partial);
            removeTree(partial + QStringLiteral(".snapshot"));
        }
        // Reached after the partial is removed, and also when the content was refused.
        // "/mnt/a.partial" removes that file, "/mnt/a.partial.snapshot" and the record; the
        // relative "a.partial" removes the record alone.
        QFile::remove(record.absoluteFilePath());
    }
    // The folder name carries the user id, so users who share one temporary directory do not sweep
    // each other's folders. For user 1000 it ends in "/veltrane-1000".
    const QString temporary = temporaryBase + QStringLiteral("/veltrane-") + QString::number(::getuid());
    if (QFileInfo(temporary).isDir() && !QFileInfo(temporary).isSymLink())
        sweep(temporary, {QStringLiteral("vlt-worker-control-*"), QStringLiteral("vlt-archive-*"),
                          QStringLiteral("vlt-inspection-*")});
}

} // namespace veltrane
