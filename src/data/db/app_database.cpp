#include "data/db/app_database.h"

#include "util/errors.h"

#include <QThread>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace veltrane {

namespace {

// Pages in the log before a commit checkpoints them (64 MB of 4 KB pages).
// A batch of 100 imported rows dirties about a thousand pages, most of them
// index pages on random keys that the next batches dirty again. At SQLite's
// 1,000 every other batch paid a checkpoint with two syncs, and an import
// took two thirds longer; a checkpoint writes each page once, however often
// the log holds it.
constexpr int kCheckpointPages = 16000;

// Write-ahead logging with synchronous=NORMAL: a commit appends to the log
// without waiting for the disk, and the log is synced into the file at each
// checkpoint. A killed process loses no committed transaction; a power cut
// can lose the last ones, never the file's consistency. The mode stays in
// the file, so the next open finds it; the last connection to close
// checkpoints and deletes the log. Set after the schema step, so a refused
// file is never written. A file that cannot take it (read-only, another
// process holding a lock past the busy timeout) stays in its rollback
// journal with full syncs: slower commits are no reason to refuse the
// library.
void useWriteAheadLog(Connection &c)
{
    try {
        if (c.queryText("PRAGMA journal_mode=WAL") == QLatin1String("wal")) {
            c.exec("PRAGMA synchronous=NORMAL");
            c.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages));
        }
    } catch (const SqliteError &) {
    }
}

// Savepoint journals (the pages a savepoint changed, kept until it is
// released) and temporary tables in memory instead of files: an import
// opens a savepoint per row, and writing each changed page to a journal
// file first took a third of an import's time. They hold a few pages.
void keepTemporaryDataInMemory(Connection &c)
{
    c.exec("PRAGMA temp_store=MEMORY");
}

// How long the writes must have gone quiet before the log is synced. With
// synchronous=NORMAL a commit is on the disk only once a checkpoint synced
// the log: a power cut could lose every commit since the last one (up to
// kCheckpointPages). A passive checkpoint after each quiet spell makes an
// edit durable within seconds, and costs a run of writes nothing while it
// lasts.
constexpr std::chrono::milliseconds kQuietBeforeCheckpoint{2000};

// Syncs the log and copies it into the file as far as no reader holds it
// back; it never waits for one.
void checkpointPassively(Connection &c)
{
    sqlite3_wal_checkpoint_v2(c.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

} // namespace

// The worker: a queue of jobs run one at a time on its own thread, which is
// also the only thread that touches the connection.
class AppDatabase::Worker : public QThread {
public:
    Worker(AppDatabase *owner, QString file, Options options)
        : m_owner(owner), m_file(std::move(file)), m_options(std::move(options))
    {
        m_closePromise.start();
    }

    ~Worker() override
    {
        wait();
    }

    // False when the database is closed; the job then stays with the caller.
    bool enqueue(std::unique_ptr<detail::DatabaseJob> &job)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return false;
            m_queue.push_back(std::move(job));
        }
        m_wake.notify_one();
        return true;
    }

    QFuture<void> close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_wake.notify_one();
        return m_closeFuture;
    }

    bool isClosed()
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    QFuture<void> closeFuture() const { return m_closeFuture; }

protected:
    void run() override
    {
        for (;;) {
            std::unique_ptr<detail::DatabaseJob> job;
            {
                std::unique_lock lock(m_mutex);
                const auto ready = [this] { return !m_queue.empty() || m_closed; };
                if (m_checkpointDue) {
                    // Each job that wrote starts the quiet time again.
                    if (!m_wake.wait_until(lock, m_quietUntil, ready)) {
                        lock.unlock();
                        m_checkpointDue = false;
                        if (m_connection)
                            checkpointPassively(*m_connection);
                        continue;
                    }
                } else {
                    m_wake.wait(lock, ready);
                }
                if (m_queue.empty())
                    break; // closed and drained
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            execute(*job);
        }
        m_connection.reset();
        m_closePromise.finish();
    }

private:
    void execute(detail::DatabaseJob &job)
    {
        if (!m_connection) {
            try {
                auto connection = std::make_unique<Connection>(m_file);
                keepTemporaryDataInMemory(*connection);
                Schema::open(*connection, m_options.migrationStepHook);
                useWriteAheadLog(*connection);
                m_connection = std::move(connection);
            } catch (...) {
                // The connection closes again, so a refused file stays as it
                // was; the next job tries once more.
                job.fail(std::current_exception());
                job.complete();
                return;
            }
        }
        const qint64 changesBefore = sqlite3_total_changes64(m_connection->handle());
        job.run(*m_connection);
        if (sqlite3_total_changes64(m_connection->handle()) != changesBefore) {
            m_checkpointDue = true;
            m_quietUntil = std::chrono::steady_clock::now() + kQuietBeforeCheckpoint;
        }
        QSet<QString> changed = m_connection->takeCommittedChanges();
        if (!changed.isEmpty()) {
            AppDatabase *owner = m_owner;
            owner->post([owner, changed = std::move(changed)] { emit owner->tablesChanged(changed); });
        }
        job.complete();
    }

    AppDatabase *m_owner;
    QString m_file;
    Options m_options;
    std::unique_ptr<Connection> m_connection; // worker thread only
    // A job wrote since the last checkpoint; it is due at m_quietUntil.
    bool m_checkpointDue = false;                  // worker thread only
    std::chrono::steady_clock::time_point m_quietUntil; // worker thread only

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::unique_ptr<detail::DatabaseJob>> m_queue;
    bool m_closed = false;

    QPromise<void> m_closePromise;
    QFuture<void> m_closeFuture = m_closePromise.future();
};

AppDatabase::AppDatabase(const QString &file, QObject *parent) : AppDatabase(file, Options{}, parent) {}

AppDatabase::AppDatabase(const QString &file, Options options, QObject *parent)
    : QObject(parent), m_file(file), m_worker(std::make_unique<Worker>(this, file, std::move(options)))
{
    m_worker->setObjectName(QStringLiteral("AppDatabase worker"));
    m_worker->start();
}

AppDatabase::~AppDatabase()
{
    if (!m_closed)
        close();
    // Queued jobs finish (their promises with them); notices they post to
    // this object are discarded with it.
    m_worker->wait();
}

QString AppDatabase::closedMessage() { return QStringLiteral("The library database is closed."); }

void AppDatabase::submit(std::unique_ptr<detail::DatabaseJob> job)
{
    if (m_worker->enqueue(job))
        return;
    job->fail(std::make_exception_ptr(StateError(closedMessage())));
    job->complete();
}

void AppDatabase::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

QFuture<void> AppDatabase::close()
{
    if (m_closed)
        return m_worker->closeFuture();
    m_closed = true;
    QFuture<void> done = m_worker->close();
    emit closed();
    return done;
}

bool AppDatabase::isClosed() const { return m_closed; }

QFuture<std::optional<Book>> AppDatabase::getById(qint64 id)
{
    return run([id](Connection &c) { return BooksTable::getById(c, id); });
}

QFuture<std::optional<Book>> AppDatabase::getByUuid(const QString &uuid)
{
    return run([uuid](Connection &c) { return BooksTable::getByUuid(c, uuid); });
}

QFuture<QList<Book>> AppDatabase::getAllLive()
{
    return run([](Connection &c) { return BooksTable::getAllLive(c); });
}

WatchStream<QList<Book>> AppDatabase::watchBooks(BookList list)
{
    return watch<QList<Book>>({QString::fromLatin1(BooksTable::tableName)},
                              [list](Connection &c) { return BooksTable::listBooks(c, list); });
}

QFuture<std::optional<Book>> AppDatabase::findByIsbn(const QString &isbn)
{
    return run([isbn](Connection &c) { return BooksTable::findByIsbn(c, isbn); });
}

WatchStream<QList<Book>> AppDatabase::watchSeriesBooks()
{
    return watch<QList<Book>>({QString::fromLatin1(BooksTable::tableName)},
                              [](Connection &c) { return BooksTable::seriesBooks(c); });
}

QFuture<qint64> AppDatabase::insertBook(const BooksCompanion &row)
{
    return run([row](Connection &c) { return BooksTable::insertBook(c, row); });
}

QFuture<bool> AppDatabase::updateBook(const Book &book)
{
    return run([book](Connection &c) { return BooksTable::updateBook(c, book); });
}

} // namespace veltrane
