/*
 * Lets a worker thread get the answer of a check that has to run on the interface thread. The
 * constructor puts the check in a shared State and makes a function that calls ask on it. On the
 * interface thread ask runs the check directly; from another thread it queues the question and
 * polls for the answer. Closing the database or destroying the InterfaceCheck raises a flag that
 * ends the wait with false.
 */
#include "data/organization/interface_check.h"

#include "data/db/app_database.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>

namespace veltrane {

struct InterfaceCheck::State {
    std::function<bool()> check;
    QThread *interfaceThread = nullptr;
    // Set on the interface thread once the database closes or the asker is
    // gone; read by the waiting worker.
    std::atomic<bool> closing{false};
    std::atomic<bool> ended{false};

    // `self` goes into the queued call, which may run after ask has returned and the
    // InterfaceCheck is destroyed; it keeps this State alive until then.
    bool ask(const std::shared_ptr<State> &self)
    {
        if (ended.load() || closing.load())
            return false;
        if (QThread::currentThread() == interfaceThread)
            return check();
        // Shared for the same reason: a late call may still set the promise after the worker
        // stopped waiting.
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> future = answer->get_future();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, answer] {
                // A question left over after the job ended is not asked: the
                // check may name things that are gone by now.
                if (self->ended.load()) {
                    answer->set_value(false);
                    return;
                }
                try {
                    answer->set_value(self->check());
                } catch (...) {
                    answer->set_exception(std::current_exception());
                }
            },
            Qt::QueuedConnection);
        // Waits in 10 ms slices to notice the flags; a plain get() would hang if the event loop no
        // longer ran.
        while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            if (closing.load() || ended.load())
                return false;
        }
        return future.get();
    }
};

InterfaceCheck::InterfaceCheck(AppDatabase &database, std::function<bool()> check)
{
    if (!check)
        return;
    m_state = std::make_shared<State>();
    m_state->check = std::move(check);
    m_state->interfaceThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread()
                                                            : QThread::currentThread();
    // The connection below reports later closings only, so one that has already happened is noted
    // here.
    if (database.isClosed())
        m_state->closing = true;
    std::shared_ptr<State> state = m_state;
    // Direct, so the flag is set during the emit itself, without needing an event loop turn.
    m_closed = QObject::connect(&database, &AppDatabase::closed, &database,
                                [state] { state->closing = true; }, Qt::DirectConnection);
    m_function = [state] { return state->ask(state); };
}

InterfaceCheck::~InterfaceCheck()
{
    if (m_state)
        m_state->ended = true;
    QObject::disconnect(m_closed);
}

} // namespace veltrane
