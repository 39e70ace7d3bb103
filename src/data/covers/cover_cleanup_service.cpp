#include "data/covers/cover_cleanup_service.h"

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>

#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

namespace veltrane {

namespace {

const QString kDraftsFolder = QStringLiteral("drafts");
const QString kAssetsFolder = QStringLiteral("assets");
constexpr int kDraftDays = 7;
constexpr int kAssetDays = 30;

bool isCoverReference(const QString &text)
{
    return QDir::isAbsolutePath(text) || text.startsWith(QLatin1String("assets/"))
        || text.startsWith(QLatin1String("drafts/"));
}

void visitTexts(const Json &value, const std::function<void(const QString &)> &visit)
{
    if (value.is_string()) {
        visit(toQ(value.get_ref<const std::string &>()));
    } else if (value.is_structured()) {
        // Arrays and objects alike: an object's values, never its keys.
        for (const Json &item : value)
            visitTexts(item, visit);
    }
}

// Any JSON value, also a bare text or number; an empty column holds none.
Json decodeJson(const QByteArray &text)
{
    if (text.trimmed().isEmpty())
        return Json();
    std::optional<Json> value = tryParseJson(text);
    if (!value)
        throw FormatError(QStringLiteral("A stored record is not valid JSON."));
    return std::move(*value);
}

[[noreturn]] void cleanupFileFailure(const QString &what, const QString &path, const std::error_code &ec)
{
    throw FileSystemError(QStringLiteral("%1 %2: %3")
                              .arg(what, QDir::toNativeSeparators(path), QString::fromStdString(ec.message())));
}

bool isGone(const std::error_code &ec)
{
    return ec == std::errc::no_such_file_or_directory;
}

// The folder lock taken from the worker's transaction: the lock queue lives on
// the interface thread, so the worker asks that thread to hold the lock for
// it and waits until it does; finishing `release` lets the holder end.
struct LockFromWorker : std::enable_shared_from_this<LockFromWorker> {
    explicit LockFromWorker(CoverAssetStore s) : store(std::move(s)) { release.start(); }

    CoverAssetStore store;
    // The store's leases, read under the lock on the interface thread.
    std::promise<QSet<QString>> held;
    QPromise<void> release;

    static QCoro::Task<> hold(std::shared_ptr<LockFromWorker> self)
    {
        // Named first: g++ 12 destroys a capturing lambda made inside a
        // co_await expression twice.
        auto underLock = [self]() -> QCoro::Task<> {
            self->held.set_value(self->store.leasedPaths());
            co_await self->release.future();
        };
        QCoro::Task<> locked = self->store.withFileLock(std::move(underLock));
        try {
            co_await std::move(locked);
        } catch (...) {
            // The worker waits for the leases: hand it the failure instead,
            // unless it already has its answer.
            try {
                self->held.set_exception(std::current_exception());
            } catch (const std::future_error &) {
            }
            throw;
        }
    }

    // On the worker: blocks until the lock is held and gives the leases.
    QSet<QString> acquire()
    {
        std::future<QSet<QString>> leases = held.get_future();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = shared_from_this()] { detach(hold(self), warnOnFailure(QStringLiteral("Cover cleanup lock"))); },
            Qt::QueuedConnection);
        return leases.get();
    }
};

} // namespace

CoverCleanupService::CoverCleanupService(AppDatabase &database, CoverAssetStore store, Clock now)
    : m_database(database), m_store(std::move(store)), m_now(std::move(now))
{
}

QString CoverCleanupService::wrongFolderMessage()
{
    return QStringLiteral("Cover cleanup must use the active library directory.");
}

QSet<QString> CoverCleanupService::referencedPaths(Connection &c, const CoverAssetStore &store)
{
    QSet<QString> referenced;
    const auto add = [&](const QString &text) {
        if (isCoverReference(text))
            referenced.insert(CoverAssetStore::normalizedPath(store.resolvePath(text)));
    };
    {
        Statement s = c.query("SELECT local_cover_path FROM books WHERE local_cover_path IS NOT NULL");
        while (s.step())
            add(s.text(0));
    }
    for (const std::string_view sql : {
             std::string_view("SELECT patch, base_record, command FROM sync_outbox"),
             std::string_view("SELECT record FROM server_book_shadows"),
             std::string_view("SELECT payload FROM sync_conflicts"),
             std::string_view("SELECT record FROM book_extensions"),
         }) {
        Statement s = c.query(sql);
        while (s.step()) {
            for (int column = 0; column < s.columnCount(); ++column) {
                if (!s.isNull(column))
                    visitTexts(decodeJson(QByteArray::fromStdString(s.utf8(column))), add);
            }
        }
    }
    return referenced;
}

CoverCleanupResult CoverCleanupService::sweepFiles(const CoverAssetStore &store, const QSet<QString> &referenced,
                                                   const QSet<QString> &leased, const QDateTime &now, bool dryRun,
                                                   const std::function<void()> &afterListing)
{
    CoverCleanupResult result;
    const QString root = store.folder();
    const QString resolvedRoot = QFileInfo(root).canonicalFilePath();
    if (resolvedRoot.isEmpty())
        return result;
    for (const auto &[name, days] : {std::pair{kDraftsFolder, kDraftDays}, std::pair{kAssetsFolder, kAssetDays}}) {
        const QString folder = QDir(root).filePath(name);
        const QFileInfo folderInfo(folder);
        if (!folderInfo.isDir())
            continue;
        // A folder that is a link out of the library is never swept.
        if (CoverAssetStore::normalizedPath(folderInfo.canonicalFilePath())
            != CoverAssetStore::normalizedPath(QDir(resolvedRoot).filePath(name)))
            continue;
        const QDateTime cutoff = now.addDays(-days);

        QStringList files;
        std::error_code ec;
        std::filesystem::directory_iterator it(QFile::encodeName(folder).toStdString(), ec);
        if (ec)
            cleanupFileFailure(QStringLiteral("Could not list"), folder, ec);
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::filesystem::file_status status = it->symlink_status(ec);
            if (ec && isGone(ec))
                continue;
            if (ec)
                cleanupFileFailure(QStringLiteral("Could not read"), QFile::decodeName(it->path().c_str()), ec);
            if (std::filesystem::is_regular_file(status))
                files.append(QFile::decodeName(it->path().filename().c_str()));
        }
        if (ec)
            cleanupFileFailure(QStringLiteral("Could not list"), folder, ec);
        if (afterListing)
            afterListing();

        for (const QString &file : std::as_const(files)) {
            if (!CoverAssetStore::isManagedReference(name + u'/' + file, name))
                continue;
            const QString path = QDir(folder).filePath(file);
            const QString key = CoverAssetStore::normalizedPath(path);
            if (referenced.contains(key) || leased.contains(key))
                continue;
            // A file gone since the listing is simply not there to delete.
            const QFileInfo info(path);
            if (!info.exists() || info.isSymLink() || !info.isFile())
                continue;
            if (!(info.lastModified() < cutoff))
                continue;
            if (!dryRun) {
                const bool removed = std::filesystem::remove(QFile::encodeName(path).toStdString(), ec);
                if (ec && !isGone(ec))
                    cleanupFileFailure(QStringLiteral("Could not delete"), path, ec);
                if (!removed)
                    continue;
            }
            ++result.files;
            result.bytes += info.size();
        }
    }
    return result;
}

QCoro::Task<CoverCleanupResult> CoverCleanupService::sweep(bool dryRun)
{
    const QString databaseFolder = QFileInfo(m_database.file()).absolutePath();
    if (CoverAssetStore::normalizedPath(databaseFolder) != m_store.scopeKey())
        throw StateError(wrongFolderMessage());
    const QDateTime now = m_now ? m_now() : QDateTime::currentDateTime();
    auto lock = std::make_shared<LockFromWorker>(m_store);
    // Transaction first, then the folder lock inside it (the store's lock
    // order). The lock's holders never wait on this database, so holding the
    // worker meanwhile cannot deadlock.
    const auto job = [](Connection &c, std::shared_ptr<LockFromWorker> lock, bool dryRun, QDateTime now) {
        const QSet<QString> leased = lock->acquire();
        struct Release {
            LockFromWorker *lock;
            ~Release() { lock->release.finish(); }
        } release{lock.get()};
        const QSet<QString> referenced = referencedPaths(c, lock->store);
        return sweepFiles(lock->store, referenced, leased, now, dryRun);
    };
    QCoro::Task<CoverCleanupResult> task = toTask(m_database.transaction(job, std::move(lock), dryRun, now));
    co_return co_await std::move(task);
}

} // namespace veltrane
