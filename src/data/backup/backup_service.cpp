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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane {

namespace {

const QString &existsText()
{
    static const QString t = QStringLiteral("A backup already exists at that destination.");
    return t;
}

bool pathExists(const QString &path)
{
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
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw FileSystemError(QStringLiteral("Could not create the temporary file ") + path);
    ::close(fd);
}

void removeTree(const QString &path)
{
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
    j["apiBase"] = scope.apiBase() ? Json(scope.apiBase()->toStdString()) : Json(nullptr);
    j["userId"] = scope.userId() ? Json(*scope.userId()) : Json(nullptr);
    return j;
}

SqlValue cellValue(const BackupTable &table, const BackupCell &cell)
{
    switch (cell.kind) {
    case BackupCell::integer: return cell.i;
    case BackupCell::real: return cell.d;
    case BackupCell::text: {
        const std::string_view t = table.textOf(cell);
        return QString::fromUtf8(t.data(), qsizetype(t.size()));
    }
    case BackupCell::null: break;
    }
    return std::monostate{};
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
        QFile file(m_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(partial.toUtf8()) < 0)
            throw FileSystemError(QStringLiteral("Could not record the partial archive."));
    }
    ~PendingRecord() { QFile::remove(m_path); }
    PendingRecord(const PendingRecord &) = delete;
    PendingRecord &operator=(const PendingRecord &) = delete;

private:
    QString m_path;
};

std::string quotedName(std::string_view name) { return '"' + std::string(name) + '"'; }

// Step 6 of a restore: every row of the inspection into the new database,
// inside one transaction. Returns the number of books after the inserts.
std::int64_t insertRows(Connection &c, const BackupInspection &inspection, const BackupToken &token,
                        const std::shared_ptr<detail::InterfaceProgress> &channel, std::int64_t total)
{
    const QString phase = QStringLiteral("Restoring library");
    const auto stopCheck = [&] { channel->check(token); };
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
        if (!rows)
            continue;
        // Which archive keys are columns here, decided once per key.
        std::vector<bool> known(rows->keys.size());
        for (std::size_t k = 0; k < rows->keys.size(); ++k)
            known[k] = std::find(columns.begin(), columns.end(), rows->keys[k]) != columns.end();
        const bool isBooks = name == QLatin1String("books");
        for (std::size_t row = 0; row < rows->rowCount(); ++row) {
            stopCheck();
            const auto [begin, end] = rows->rowCells(row);
            std::string sql = "INSERT INTO " + quotedName(table) + " (";
            std::vector<SqlValue> values;
            values.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                const BackupCell &cell = rows->cells[i];
                if (!known[cell.key])
                    throw FormatError(QStringLiteral("Backup contains unsupported columns."));
                const std::string &key = rows->keys[cell.key];
                if (i > begin)
                    sql += ',';
                sql += quotedName(key);
                SqlValue value = cellValue(*rows, cell);
                if (isBooks && key == "local_cover_path" && cell.kind == BackupCell::text) {
                    // Now the asset entry, a path inside the new library.
                    if (auto entry = inspection.coverEntryFor(std::get<QString>(value)))
                        value = *entry;
                }
                values.push_back(std::move(value));
            }
            sql += ") VALUES (";
            for (std::size_t i = 0; i < values.size(); ++i)
                sql += i ? ",?" : "?";
            sql += ')';
            if (values.empty())
                sql = "INSERT INTO " + quotedName(table) + " DEFAULT VALUES";
            c.executeValues(sql, values);
            ++done;
            detail::InterfaceProgress::post(channel, BackupProgress{phase, done, total, 0, 0});
            stopCheck();
        }
    }
    c.markChanged("books");
    return c.queryInt64("SELECT COUNT(*) AS n FROM books").value_or(0);
}

// The staging database is closed and its worker joined before the folder
// is renamed or removed.
QCoro::Task<> closeAndJoin(std::unique_ptr<AppDatabase> &database)
{
    if (database) {
        co_await toTask(database->close());
        database.reset();
    }
}

} // namespace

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

    const QString partial = target + QLatin1Char('.') + uuidV4() + QStringLiteral(".partial");
    const QString snapshotFolder = partial + QStringLiteral(".snapshot");
    const PendingRecord pending(m_store.documentsDirectory(), partial);
    std::optional<TemporaryLock> partialLock;
    std::optional<TemporaryLock> snapshotLock;
    const BackupWorker worker(m_temporaryBase);
    BackupCoverOmissions omissions;
    try {
        createExclusive(partial);
        partialLock.emplace(partial);
        // 4.
        if (::mkdir(QFile::encodeName(snapshotFolder).constData(), 0700) != 0)
            throw FileSystemError(QStringLiteral("Could not create the snapshot folder."));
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
    removeTree(snapshotFolder);
    co_return BackupExportResult{target, omissions};
}

QCoro::Task<BackupInspection> BackupService::inspectWith(QString archive, BackupToken token,
                                                         BackupProgressCallback progress, std::int64_t budget,
                                                         bool keepBytes) const
{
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
    // 1.
    const BackupInspection inspection = co_await inspectWith(archive, token, progress, defaultBudget, true);
    for (const BackupTable &t : inspection.tables)
        if (t.unrestorable)
            throw FormatError(QStringLiteral("Invalid backup records."));

    // 2.
    const QString backups = m_store.directory(m_scope) + QStringLiteral("/backups");
    makeFolders(backups);
    const QString preRestore = backups + QStringLiteral("/before-restore-")
        + QString::number(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count())
        + QStringLiteral(".vlt-backup");
    co_await exportScope(preRestore, token, progress);

    // 3.
    const LibraryScope scope = LibraryScope::recoveredAccount(sha256Hex(uuidV4().toUtf8()));
    const QString folder = m_store.directory(scope);
    const QString staging = folder + QStringLiteral(".staging");
    checkCancelled(token);

    std::unique_ptr<AppDatabase> database;
    std::optional<TemporaryLock> stagingLock;
    std::exception_ptr failure;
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
        const std::int64_t books = co_await toTask(database->transaction(
            [](Connection &c, const BackupInspection *i, const BackupToken &t,
               const std::shared_ptr<detail::InterfaceProgress> &ch, std::int64_t n) { return insertRows(c, *i, t, ch, n); },
            &inspection, token, channel, total));
        channel->finish();
        // 7.
        if (books != inspection.bookCount())
            throw StateError(QStringLiteral("Restored collection verification failed."));
        co_await closeAndJoin(database);

        // 8.
        const BackupWorker worker(m_temporaryBase);
        for (const BackupEntry &entry : inspection.entries) {
            if (!entry.name.startsWith(QLatin1String("assets/")))
                continue;
            checkCancelled(token);
            const QString file = staging + QLatin1Char('/') + entry.name;
            const auto writeCover = [file, bytes = entry.bytes] {
                makeFolders(QFileInfo(file).absolutePath());
                writeNewFileSynced(file, bytes);
            };
            co_await runOnWorker(writeCover);
            Json params = Json::object();
            params["path"] = file.toStdString();
            BackupWorkerResult digest = co_await worker.run(BackupOperation::hash, std::move(params), token, progress);
            if (std::get<QString>(digest) != entry.sha256)
                throw StateError(QStringLiteral("Restored cover verification failed."));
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
    removeTree(staging);
    if (failure)
        std::rethrow_exception(failure);
    co_return scope;
}

void BackupService::removeLeftovers(const LibraryScopeStore &store, const QString &temporaryBase)
{
    const auto sweep = [](const QString &folder, const QStringList &patterns) {
        QDir dir(folder);
        for (const QFileInfo &info : dir.entryInfoList(patterns, QDir::AllEntries | QDir::Hidden | QDir::System
                                                                     | QDir::NoDotAndDotDot)) {
            const QString path = info.absoluteFilePath();
            if (!info.isSymLink() && TemporaryLock::isHeld(path))
                continue;
            removeTree(path);
        }
    };
    const QString libraries = store.documentsDirectory() + QStringLiteral("/libraries");
    sweep(libraries, {QStringLiteral("*.staging")});
    for (const QFileInfo &library : QDir(libraries).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (library.isSymLink())
            continue;
        sweep(library.absoluteFilePath() + QStringLiteral("/backups"),
              {QStringLiteral("*.partial"), QStringLiteral("*.partial.snapshot")});
    }
    // Partial archives wherever they were written.
    const QString pending = store.documentsDirectory() + QStringLiteral("/backup-pending");
    for (const QFileInfo &record : QDir(pending).entryInfoList(QDir::Files | QDir::Hidden)) {
        QFile file(record.absoluteFilePath());
        if (record.isSymLink() || !file.open(QIODevice::ReadOnly))
            continue;
        const QString partial = QString::fromUtf8(file.read(4096));
        file.close();
        // The record names only our own temporaries; anything else is
        // left alone whatever it says.
        if (QFileInfo(partial).isAbsolute() && partial.endsWith(QStringLiteral(".partial"))) {
            if (TemporaryLock::isHeld(partial))
                continue;
            removeTree(partial);
            removeTree(partial + QStringLiteral(".snapshot"));
        }
        QFile::remove(record.absoluteFilePath());
    }
    const QString temporary = temporaryBase + QStringLiteral("/veltrane-") + QString::number(::getuid());
    if (QFileInfo(temporary).isDir() && !QFileInfo(temporary).isSymLink())
        sweep(temporary, {QStringLiteral("vlt-worker-control-*"), QStringLiteral("vlt-archive-*"),
                          QStringLiteral("vlt-inspection-*")});
}

} // namespace veltrane
