/*
 * Turns change notices on tables into runs of a query on the database worker, one at a time for
 * each subscription. A subscription's signal handlers feed request(), which starts a run or marks
 * one pending. A finished run comes back through runFinished(), which starts the pending one. The
 * state is shared with runs under way, so it can outlive its subscription.
 */
#include "data/db/watch.h"

#include "data/db/app_database.h"
#include "util/errors.h"

#include <QTimer>

namespace veltrane {

namespace detail {

QPointer<QObject> databaseGuard(AppDatabase *db) { return QPointer<QObject>(db); }

void WatchStateBase::post(AppDatabase *db, std::function<void()> fn)
{
    if (db)
        db->post(std::move(fn));
}

void WatchStateBase::request()
{
    if (!active() || !m_db)
        return;
    if (m_running || m_waiting) {
        m_pending = true;
        return;
    }
    if (m_interval.count() > 0 && m_delivered && m_timerContext) {
        const auto since = std::chrono::steady_clock::now() - *m_delivered;
        if (since < m_interval) {
            m_pending = true;
            m_waiting = true;
            // Rounded up because waitOver() starts the run without measuring again: with a 250 ms
            // interval and 100.4 ms gone, the timer gets 150 ms, not 149.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(m_interval - since);
            // The context (the subscription) takes the timer with it when it
            // goes; the state may outlive it in a run under way.
            QTimer::singleShot(rest, Qt::PreciseTimer, m_timerContext,
                               [weak = weak_from_this()] {
                                   if (const std::shared_ptr<WatchStateBase> state = weak.lock())
                                       state->waitOver();
                               });
            return;
        }
    }
    start();
}

void WatchStateBase::start()
{
    // Cleared before submitting, so a notice during this run counts as new and earns another.
    m_pending = false;
    m_running = true;
    m_db->submit(makeRun());
}

void WatchStateBase::waitOver()
{
    m_waiting = false;
    if (m_pending && active() && !m_running)
        start();
}

void WatchStateBase::runFinished()
{
    // Must precede request(), which would otherwise only mark the run pending again.
    m_running = false;
    if (m_interval.count() > 0)
        m_delivered = std::chrono::steady_clock::now();
    if (m_pending && active()) {
        m_pending = false;
        request();
    }
}

void WatchStateBase::end()
{
    // After cancel() or an earlier end(), onDone stays silent.
    if (m_ended || m_cancelled) {
        m_ended = true;
        return;
    }
    m_ended = true;
    m_pending = false;
    notifyDone();
}

} // namespace detail

WatchSubscription::WatchSubscription(AppDatabase *db, std::shared_ptr<detail::WatchStateBase> state,
                                     QObject *context)
    : QObject(context), m_state(std::move(state))
{
    if (!db || db->isClosed()) {
        // Reported after listen() returned, as a run's result would be.
        QMetaObject::invokeMethod(
            this,
            [state = m_state] {
                if (state->active())
                    state->notifyError(std::make_exception_ptr(StateError(AppDatabase::closedMessage())));
                state->end();
            },
            Qt::QueuedConnection);
        return;
    }
    m_state->setTimerContext(this);
    // Connected before the first request, so changes announced during that run are folded into
    // another.
    connect(db, &AppDatabase::tablesChanged, this, &WatchSubscription::onTablesChanged);
    connect(db, &AppDatabase::closed, this, &WatchSubscription::onClosed);
    m_state->request();
}

// A run under way still finishes, but deliver() then discards its result.
WatchSubscription::~WatchSubscription() { m_state->cancel(); }

void WatchSubscription::cancel()
{
    m_state->cancel();
    // Deferred deletion lets a callback cancel its own subscription.
    deleteLater();
}

void WatchSubscription::onTablesChanged(const QSet<QString> &tables)
{
    if (m_state->tables().intersects(tables))
        m_state->request();
}

void WatchSubscription::onClosed() { m_state->end(); }

} // namespace veltrane
