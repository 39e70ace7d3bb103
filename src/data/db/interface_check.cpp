/*
 * Carries a yes-or-no question from a worker thread to the thread of the application object,
 * through queued calls on that object. The two functions made in the constructor share one State,
 * which they keep alive after the InterfaceCheck is gone. One queues the check and waits for its
 * result; the other queues it and returns, leaving the outcome in State for a later call. The
 * database's closed signal and the destructor set flags that end the waiting.
 */
#include "data/db/interface_check.h"

#include "data/db/app_database.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <utility>

namespace veltrane {

struct InterfaceCheck::State {
    std::function<bool()> check;
    QThread *interfaceThread = nullptr;
    // Set on the interface thread once the database closes or the asker is
    // gone; read by the waiting worker.
    std::atomic<bool> closing{false};
    std::atomic<bool> ended{false};
    // The early questions: one open at a time, and what they found.
    std::atomic<bool> outstanding{false};
    std::atomic<bool> sawFalse{false};
    std::mutex failureMutex;
    std::exception_ptr failure;

    bool askEarly(const std::shared_ptr<State> &self)
    {
        {
            const std::lock_guard lock(failureMutex);
            // Emptying the slot throws each stored failure once, and doing so before the flags are
            // read reports it even while closing.
            if (failure)
                std::rethrow_exception(std::exchange(failure, nullptr));
        }
        if (ended.load() || closing.load() || sawFalse.load())
            return false;
        if (QThread::currentThread() == interfaceThread)
            return check();
        if (!outstanding.exchange(true)) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (self->ended.load())
                        return;
                    try {
                        if (!self->check())
                            self->sawFalse = true;
                    } catch (...) {
                        const std::lock_guard lock(self->failureMutex);
                        self->failure = std::current_exception();
                    }
                    // Cleared last, and after a throw too, so the next question is queued only
                    // once this outcome is stored.
                    self->outstanding = false;
                },
                Qt::QueuedConnection);
        }
        // True means no false answer yet: if the check turns false, the call that queues it still
        // returns true and a later one returns false.
        return true;
    }

    bool ask(const std::shared_ptr<State> &self)
    {
        if (ended.load() || closing.load())
            return false;
        // Waiting here would block the very event loop that has to run the queued question.
        if (QThread::currentThread() == interfaceThread)
            return check();
        // Shared because the wait below can be abandoned while the question is still queued; its
        // late answer then still has a promise to fill.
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
        // Waiting in 10 ms slices lets a close be noticed.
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
    if (database.isClosed())
        m_state->closing = true;
    std::shared_ptr<State> state = m_state;
    // A direct connection sets the flag inside the emit, without needing an event loop to turn.
    m_closed = QObject::connect(&database, &AppDatabase::closed, &database,
                                [state] { state->closing = true; }, Qt::DirectConnection);
    m_function = [state] { return state->ask(state); };
    m_early = [state] { return state->askEarly(state); };
}

InterfaceCheck::~InterfaceCheck()
{
    if (m_state)
        m_state->ended = true;
    QObject::disconnect(m_closed);
}

} // namespace veltrane
