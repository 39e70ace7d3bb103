#pragma once

#include <coroutine>
#include <deque>
#include <utility>

namespace veltrane {

// A first-in, first-out lock for asynchronous work on the interface thread:
// a read-modify-write that awaits between its steps (the secure store's file,
// the settings records) holds a turn, so no second caller interleaves with it.
// A turn is held by the Guard that acquire() yields; destroying the guard (also
// by an exception unwinding the holder's frame) passes the turn on.
//
// Interface thread only: turns are handed on from its event loop. The lock
// must outlive its waiters; a waiting coroutine keeps the lock's owner alive.
class AsyncQueueLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncQueueLock *lock) : m_lock(lock) {}
        Guard(Guard &&other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
        Guard &operator=(Guard &&other) noexcept;
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }
        void release();

    private:
        AsyncQueueLock *m_lock = nullptr;
    };

    class Awaiter {
    public:
        Awaiter(AsyncQueueLock *lock, bool deferred) : m_lock(lock), m_deferred(deferred) {}
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        Guard await_resume() noexcept { return Guard(m_lock); }

    private:
        AsyncQueueLock *m_lock;
        bool m_deferred;
    };

    // The turn comes after every earlier caller's. With deferred (the
    // default) the holder always resumes from the event loop, never inside
    // the call that queued it; otherwise a free lock is taken at once.
    Awaiter acquire(bool deferred = true) { return Awaiter(this, deferred); }

    bool busy() const { return m_busy || !m_waiting.empty(); }

private:
    void unlock();
    void pump();

    bool m_busy = false;
    bool m_scheduled = false;
    std::deque<std::coroutine_handle<>> m_waiting;
};

} // namespace veltrane
