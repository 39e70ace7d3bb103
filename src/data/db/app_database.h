#pragma once

// AppDatabase: the open database of one library file.
//
// Threads. Each AppDatabase owns one worker thread with its own SQLite
// connection. Jobs run there one at a time, in the order they were issued;
// each returns a QFuture the interface thread can co_await (include
// <QCoroFuture>). An exception thrown by a job arrives in the awaiting
// coroutine with its original type. The file opens, and the schema is created
// or upgraded, when the first job runs; a failure to open fails that job and
// the next job tries again.
//
// Transactions. db.transaction([](Connection &c) { ...; return value; }) runs
// the function on the worker inside BEGIN IMMEDIATE / COMMIT (ROLLBACK on any
// exception). Nothing interleaves with it. Multi-step store operations are
// written as synchronous functions taking Connection&, so an operation called
// inside another's transaction joins it by taking the same Connection (a
// nested c.transaction() is a SAVEPOINT, see Connection).
//
// Change notices. Typed writes to books mark the table; plain-SQL writers call
// c.markChanged("books"). After a job, the tables its committed work marked
// reach the interface thread as tablesChanged(); marks of rolled-back work are
// dropped. Watch streams (watch.h) re-run on these notices.
//
// Closing. close() lets the queued jobs finish, then closes the connection;
// jobs issued after it fail with StateError(closedMessage()), and every watch
// subscription ends. The destructor closes and waits for the worker.
//
// Journal. The worker's connection runs the file in write-ahead-log mode
// with synchronous=NORMAL (see app_database.cpp): a commit is an append to
// the -wal file beside it, and closing the database checkpoints the log into
// the file and deletes it. While a library is open, or after its process was
// killed, the -wal file is part of the library; it belongs with the file.
// Two seconds after the last job that wrote, the worker runs a passive
// checkpoint, which syncs the log: a commit is on the disk within seconds of
// the writes going quiet, not only at the next full log.
//
// A file whose stored version is above schemaVersion is refused and left
// untouched: every job fails with StateError(Schema::newerVersionMessage()).

#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/db/database_job.h"
#include "data/db/schema.h"
#include "data/db/watch.h"
#include "data/models/book.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace veltrane {

namespace detail {

template <typename F>
using JobResult = std::decay_t<std::invoke_result_t<F &, Connection &>>;

template <typename R, typename F>
class PromiseJob final : public DatabaseJob {
public:
    explicit PromiseJob(F fn) : m_fn(std::move(fn)) { m_promise.start(); }
    ~PromiseJob() override
    {
        // A promise must never die unfinished: its awaiter would crash.
        if (!m_completed) {
            m_promise.setException(std::make_exception_ptr(
                std::runtime_error("The database job was dropped before it ran.")));
            m_promise.finish();
        }
    }
    QFuture<R> future() { return m_promise.future(); }

    void run(Connection &c) noexcept override
    {
        try {
            if constexpr (std::is_void_v<R>)
                m_fn(c);
            else
                m_promise.addResult(m_fn(c));
        } catch (...) {
            m_promise.setException(std::current_exception());
        }
    }
    void fail(std::exception_ptr error) noexcept override { m_promise.setException(error); }
    void complete() noexcept override
    {
        m_completed = true;
        m_promise.finish();
    }

private:
    QPromise<R> m_promise;
    F m_fn;
    bool m_completed = false;
};

} // namespace detail

class AppDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = Schema::version;

    struct Options {
        // Test hook: called after each creation or upgrade step (see Schema).
        Schema::StepHook migrationStepHook;
    };

    // Starts the worker for the file and returns at once; the file need not
    // exist (SQLite creates it and the first job runs the creation step).
    explicit AppDatabase(const QString &file, QObject *parent = nullptr);
    AppDatabase(const QString &file, Options options, QObject *parent = nullptr);
    ~AppDatabase() override;

    // The database file as given (the cover store takes the library folder
    // from its parent directory).
    const QString &file() const { return m_file; }

    // --- Jobs ---------------------------------------------------------------
    // Runs fn(Connection&) on the worker as one job (statements autocommit
    // unless fn opens a transaction) and yields its result.
    //
    // Inside a coroutine, never write co_await db.run([captures](Connection &c)
    // {...}): g++ 12 destroys a capturing lambda made inside a co_await
    // expression twice (a double free). Pass the values as arguments to a
    // lambda without captures instead (the overload below), or name the
    // lambda in a statement of its own first:
    //   co_return co_await db.run([](Connection &c, const QString &uuid) {...}, uuid);
    template <typename F>
    QFuture<detail::JobResult<std::decay_t<F>>> run(F &&fn)
    {
        using Fn = std::decay_t<F>;
        using R = detail::JobResult<Fn>;
        auto job = std::make_unique<detail::PromiseJob<R, Fn>>(Fn(std::forward<F>(fn)));
        QFuture<R> future = job->future();
        submit(std::move(job));
        return future;
    }
    // run(fn, args...): the job calls fn(Connection&, args...) with copies
    // of the arguments made here, outside the caller's co_await expression.
    template <typename F, typename... Args>
        requires(sizeof...(Args) > 0)
    auto run(F &&fn, Args &&...args)
    {
        return run([fn = std::decay_t<F>(std::forward<F>(fn)),
                    ... args = std::decay_t<Args>(std::forward<Args>(args))](Connection &c) mutable {
            return std::invoke(fn, c, args...);
        });
    }

    // Runs fn(Connection&) as one transaction job.
    template <typename F>
    QFuture<detail::JobResult<std::decay_t<F>>> transaction(F &&fn)
    {
        return run([fn = std::decay_t<F>(std::forward<F>(fn))](Connection &c) mutable {
            return c.transaction(fn);
        });
    }
    // transaction(fn, args...): as run(fn, args...), inside one transaction.
    template <typename F, typename... Args>
        requires(sizeof...(Args) > 0)
    auto transaction(F &&fn, Args &&...args)
    {
        return run([fn = std::decay_t<F>(std::forward<F>(fn)),
                    ... args = std::decay_t<Args>(std::forward<Args>(args))](Connection &c) mutable {
            return c.transaction([&] { return std::invoke(fn, c, args...); });
        });
    }

    // A watch stream over `query`, re-run after every committed change of
    // one of `tables`.
    template <typename T>
    WatchStream<T> watch(QSet<QString> tables, std::function<T(Connection &)> query)
    {
        return WatchStream<T>(this, std::move(tables), std::move(query));
    }

    // --- Typed queries over books (see BooksTable for the synchronous forms)
    QFuture<std::optional<Book>> getById(qint64 id);
    QFuture<std::optional<Book>> getByUuid(const QString &uuid);
    QFuture<QList<Book>> getAllLive();
    // Live copies of the list (library: active ones only), newest first.
    WatchStream<QList<Book>> watchBooks(BookList list);
    QFuture<std::optional<Book>> findByIsbn(const QString &isbn);
    // Live copies with a series.
    WatchStream<QList<Book>> watchSeriesBooks();
    QFuture<qint64> insertBook(const BooksCompanion &row);
    QFuture<bool> updateBook(const Book &book);

    // --- What services keep per database ------------------------------------
    // The one T of this database, made on first use (from the database when
    // T takes it) and destroyed with the database, after its worker stopped:
    // for state that services made anew for every query share, such as what
    // the shelf learnt from the pages it read. Interface thread only; a job
    // that reads it keeps its own reference.
    template <typename T>
    std::shared_ptr<T> kept()
    {
        std::shared_ptr<void> &slot = m_kept[std::type_index(typeid(T))];
        if (!slot) {
            std::shared_ptr<T> made;
            if constexpr (std::is_constructible_v<T, AppDatabase &>)
                made = std::make_shared<T>(*this);
            else
                made = std::make_shared<T>();
            slot = made;
            return made;
        }
        return std::static_pointer_cast<T>(slot);
    }

    // --- Lifecycle ------------------------------------------------------------
    // Refuses new jobs, ends the watches, lets the queued jobs finish and then
    // closes the connection; the future finishes after that. Calling it again
    // gives a future of the same end.
    QFuture<void> close();
    bool isClosed() const;
    static QString closedMessage();

signals:
    // Tables written by committed work, after the job that wrote them.
    void tablesChanged(const QSet<QString> &tables);
    // close() was called; watches end.
    void closed();

private:
    friend class detail::WatchStateBase;
    class Worker;

    // Queues the job, or fails it at once when the database is closed.
    void submit(std::unique_ptr<detail::DatabaseJob> job);
    void post(std::function<void()> fn);

    QString m_file;
    std::unique_ptr<Worker> m_worker;
    QFuture<void> m_closeFuture;
    bool m_closed = false;
    // After the worker: destroyed before it, once its jobs ended.
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_kept;
};

} // namespace veltrane
