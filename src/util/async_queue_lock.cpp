/*
 * Gives coroutines one turn at a time. A free lock is taken in await_ready(); otherwise
 * await_suspend() queues the handle and pump() resumes the front one from a zero timer. Releasing
 * a guard clears m_busy and pumps again.
 */
#include "util/async_queue_lock.h"

#include <QTimer>

namespace veltrane {

AsyncQueueLock::Guard &AsyncQueueLock::Guard::operator=(Guard &&other) noexcept
{
    if (this != &other) {
        release();
        m_lock = std::exchange(other.m_lock, nullptr);
    }
    return *this;
}

void AsyncQueueLock::Guard::release()
{
    if (auto *lock = std::exchange(m_lock, nullptr))
        lock->unlock();
}

bool AsyncQueueLock::Awaiter::await_ready() noexcept
{
    // An idle lock with waiters has a hand-over pending, so a newcomer must queue or it would
    // overtake them.
    if (!m_deferred && !m_lock->m_busy && m_lock->m_waiting.empty()) {
        m_lock->m_busy = true;
        return true;
    }
    return false;
}

void AsyncQueueLock::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    m_lock->m_waiting.push_back(handle);
    m_lock->pump();
}

void AsyncQueueLock::unlock()
{
    m_busy = false;
    pump();
}

void AsyncQueueLock::pump()
{
    if (m_busy || m_scheduled || m_waiting.empty())
        return;
    m_scheduled = true;
    // A waiting coroutine keeps the lock's owner alive, so `this` is valid
    // whenever there is someone to resume.
    QTimer::singleShot(0, [this] {
        m_scheduled = false;
        if (m_busy || m_waiting.empty())
            return;
        const auto next = m_waiting.front();
        m_waiting.pop_front();
        // Taken before resume(), so an acquire(false) inside the resumed coroutine queues instead
        // of getting a second turn.
        m_busy = true;
        next.resume();
    });
}

} // namespace veltrane
