#pragma once

// The cancellable worker runner: work that would stall the interface thread
// (cover-image preparation, later backup archives and CSV parsing) runs on a
// worker of Qt's global thread pool, and its result comes back as a task that
// the interface thread awaits.
//
// The contract:
//  - The work starts when runOnWorker is called, not when the task is
//    awaited, and runs to its end even if nobody awaits the task any more (the
//    result is then dropped). It owns what it uses: capture values, never
//    references or pointers to objects of the interface thread.
//  - Cancelling is cooperative. The work takes a `const CancelFlag &` (or
//    nothing, when it has no steps to stop between) and reads isCancelled()
//    between its steps; the side that started it keeps a copy of the flag and
//    calls cancel(). The runner never stops the work by itself and never
//    throws on its behalf: what the work returns or throws once it sees the
//    flag is what the awaiting coroutine gets.
//  - A failure keeps its type across the thread hop: the work's exception is
//    caught on the worker and rethrown as itself in the awaiting coroutine.
//    (QtConcurrent alone would wrap anything but a QException in a
//    QUnhandledException.) Nothing escapes the worker.
//  - The promise behind the task is QtConcurrent's own, and it finishes it
//    when the work returns or throws: no promise is left unfinished, so the
//    awaiter always resumes, on the interface thread.
//  - The result is copied (QFuture copies): it must be copyable.
//
// It brings in QtConcurrent and QCoro's task headers: include it from .cpp
// files only. Bind the work to a named local before the call: g++ 12 can
// destroy a temporary inside a co_await expression twice.

#include "util/async.h"

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace veltrane {

// The stop request of one piece of worker work. Copies share one flag, so
// the starter and the work each hold one; it is safe to read and set from
// any thread.
class CancelFlag {
public:
    CancelFlag() : m_set(std::make_shared<std::atomic<bool>>(false)) {}

    // Asks the work to stop at its next read; it stays set.
    void cancel() const noexcept { m_set->store(true, std::memory_order_relaxed); }
    bool isCancelled() const noexcept { return m_set->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> m_set;
};

namespace detail {
template <typename Work>
decltype(auto) callWork(Work &work, const CancelFlag &cancel)
{
    if constexpr (std::is_invocable_v<Work &, const CancelFlag &>)
        return std::invoke(work, cancel);
    else
        return std::invoke(work);
}

template <typename Work>
using WorkResult = std::decay_t<decltype(callWork(std::declval<Work &>(), std::declval<const CancelFlag &>()))>;
} // namespace detail

// Runs `work` on a worker thread; the task yields what it returns, or raises
// what it throws. `cancel` is the flag the work reads.
template <typename Work>
QCoro::Task<detail::WorkResult<Work>> runOnWorker(Work work, CancelFlag cancel = CancelFlag())
{
    using T = detail::WorkResult<Work>;
    QFuture<T> future = QtConcurrent::run(
        [work = std::move(work), cancel = std::move(cancel)](QPromise<T> &promise) mutable {
            try {
                if constexpr (std::is_void_v<T>)
                    detail::callWork(work, cancel);
                else
                    promise.addResult(detail::callWork(work, cancel));
            } catch (...) {
                promise.setException(std::current_exception());
            }
        });
    return toTask(std::move(future));
}

} // namespace veltrane
