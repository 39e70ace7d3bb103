#pragma once

// Watch streams: a query that runs on the database worker when a listener
// starts and again after every committed change to one of its tables.
//
//   auto stream = db.watchBooks(BookList::library);      // WatchStream<QList<Book>>
//   stream.listen(this, [this](const QList<Book> &books) { ... },
//                 [](std::exception_ptr e) { ... },     // a failing run; the stream goes on
//                 [] { ... });                          // the database closed
//
// Each listen() makes its own subscription with its own runs, so a stream may
// have any number of listeners. Runs of one subscription never overlap and
// their values arrive in order; notices that come while a run is under way
// are folded into one more run after it. All callbacks come on the thread
// that owns the database (the interface thread).
//
// A coalesced stream (coalesced(interval)) also lets `interval` pass after
// each delivery before it runs again: a burst of commits (a bulk run writes
// each copy on its own) then costs a few runs instead of one per commit,
// while the first notice after a quiet time still runs at once. Notices are
// never dropped, only folded: the last one is always followed by a run.

#include "data/db/database_job.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace veltrane {

class AppDatabase;
class Connection;

namespace detail {

// The part of a subscription that its runs on the worker share with it.
// Flags and callbacks are touched on the interface thread only.
class WatchStateBase : public std::enable_shared_from_this<WatchStateBase> {
public:
    WatchStateBase(AppDatabase *db, QSet<QString> tables, std::chrono::milliseconds interval)
        : m_db(db), m_tables(std::move(tables)), m_interval(interval)
    {
    }
    virtual ~WatchStateBase() = default;

    AppDatabase *database() const { return m_db; }
    const QSet<QString> &tables() const { return m_tables; }
    bool active() const { return !m_cancelled && !m_ended; }
    // The object whose thread and lifetime the interval's timer follows
    // (the subscription); set before the first request().
    void setTimerContext(QObject *context) { m_timerContext = context; }

    // Runs the query now, or once more after the run under way (or, on a
    // coalesced stream, once the interval since the last delivery passed).
    void request();
    // The database closed: no more values; onDone once.
    void end();
    // The listener went away: no more callbacks of any kind.
    void cancel() { m_cancelled = true; }
    virtual void notifyError(std::exception_ptr error) = 0;

protected:
    virtual std::unique_ptr<DatabaseJob> makeRun() = 0;
    virtual void notifyDone() = 0;
    // After a run's result was handed out: start the folded run if any.
    void runFinished();
    // Posts fn to the database's thread. Callable from the worker.
    static void post(AppDatabase *db, std::function<void()> fn);

private:
    void start();
    void waitOver();

    AppDatabase *m_db;
    QSet<QString> m_tables;
    const std::chrono::milliseconds m_interval;
    QObject *m_timerContext = nullptr;
    // When the last run's result was handed out (coalesced streams only).
    std::optional<std::chrono::steady_clock::time_point> m_delivered;
    bool m_running = false;
    // The interval's timer is armed; a run follows when it fires.
    bool m_waiting = false;
    bool m_pending = false;
    bool m_ended = false;
    bool m_cancelled = false;
};

template <typename T>
class WatchState final : public WatchStateBase {
public:
    using Query = std::function<T(Connection &)>;
    WatchState(AppDatabase *db, QSet<QString> tables, std::chrono::milliseconds interval,
               std::shared_ptr<const Query> query, std::function<void(const T &)> onData,
               std::function<void(std::exception_ptr)> onError, std::function<void()> onDone)
        : WatchStateBase(db, std::move(tables), interval), m_query(std::move(query)), m_onData(std::move(onData)),
          m_onError(std::move(onError)), m_onDone(std::move(onDone))
    {
    }

private:
    class Run final : public DatabaseJob {
    public:
        explicit Run(std::shared_ptr<WatchState> state) : m_state(std::move(state)) {}
        void run(Connection &c) noexcept override
        {
            try {
                m_value.emplace((*m_state->m_query)(c));
            } catch (...) {
                m_error = std::current_exception();
            }
        }
        void fail(std::exception_ptr error) noexcept override { m_error = error; }
        void complete() noexcept override
        {
            auto state = m_state;
            post(state->database(), [state, value = std::move(m_value), error = m_error] {
                state->deliver(value, error);
            });
        }

    private:
        std::shared_ptr<WatchState> m_state;
        std::optional<T> m_value;
        std::exception_ptr m_error;
    };

    std::unique_ptr<DatabaseJob> makeRun() override
    {
        return std::make_unique<Run>(std::static_pointer_cast<WatchState>(this->shared_from_this()));
    }
    void notifyDone() override
    {
        if (m_onDone)
            m_onDone();
    }
    void notifyError(std::exception_ptr error) override
    {
        if (m_onError)
            m_onError(error);
    }
    void deliver(const std::optional<T> &value, const std::exception_ptr &error)
    {
        if (active()) {
            if (value) {
                if (m_onData)
                    m_onData(*value);
            } else {
                notifyError(error);
            }
        }
        runFinished();
    }

    std::shared_ptr<const Query> m_query;
    std::function<void(const T &)> m_onData;
    std::function<void(std::exception_ptr)> m_onError;
    std::function<void()> m_onDone;
};

QPointer<QObject> databaseGuard(AppDatabase *db);

} // namespace detail

// One listener of a watch stream. It belongs to the context object given to
// listen() (deleted with it); cancel() ends it earlier.
class WatchSubscription : public QObject {
    Q_OBJECT
public:
    WatchSubscription(AppDatabase *db, std::shared_ptr<detail::WatchStateBase> state, QObject *context);
    ~WatchSubscription() override;

    // No further callbacks; the subscription deletes itself later.
    void cancel();
    // False once cancelled or once the database closed.
    bool isActive() const { return m_state->active(); }

private:
    void onTablesChanged(const QSet<QString> &tables);
    void onClosed();

    std::shared_ptr<detail::WatchStateBase> m_state;
};

template <typename T>
class WatchStream {
public:
    using Query = std::function<T(Connection &)>;

    WatchStream(AppDatabase *db, QSet<QString> tables, Query query)
        : m_db(db), m_guard(detail::databaseGuard(db)), m_tables(std::move(tables)),
          m_query(std::make_shared<const Query>(std::move(query)))
    {
    }

    // The same stream, whose subscriptions wait `interval` after each
    // delivery before they run again (see the top of this file).
    WatchStream coalesced(std::chrono::milliseconds interval) const
    {
        WatchStream out = *this;
        out.m_interval = interval;
        return out;
    }
    std::chrono::milliseconds interval() const { return m_interval; }

    // Starts a subscription: the query runs now and after every committed
    // change of the tables; onData gets each result, onError each failing
    // run (the subscription goes on), onDone the end when the database
    // closes. On a closed database onError gets the closed StateError, then
    // onDone comes.
    WatchSubscription *listen(QObject *context, std::function<void(const T &)> onData,
                              std::function<void(std::exception_ptr)> onError = {},
                              std::function<void()> onDone = {}) const
    {
        auto state = std::make_shared<detail::WatchState<T>>(
            m_guard ? m_db : nullptr, m_tables, m_interval, m_query, std::move(onData), std::move(onError),
            std::move(onDone));
        return new WatchSubscription(m_guard ? m_db : nullptr, std::move(state), context);
    }

    const QSet<QString> &tables() const { return m_tables; }

private:
    AppDatabase *m_db;
    QPointer<QObject> m_guard;
    QSet<QString> m_tables;
    std::shared_ptr<const Query> m_query;
    std::chrono::milliseconds m_interval{0};
};

} // namespace veltrane
