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
//
// Work that is already off the interface thread (a database job, a worker's
// run) and splits into pieces that run side by side uses runSideBySide
// below instead: it blocks until every piece has ended.

#include "util/async.h"
#include "util/cancel_flag.h"

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane {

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

// Runs piece(0) ... piece(count - 1) side by side and returns once every
// piece has ended. Never call it on the interface thread: it blocks.
//  - The calling thread takes part; at most `threads` (at least 1) run at
//    once, each taking the next piece nobody has taken yet, so a piece
//    count above the thread count queues rather than starting a thread per
//    piece. Threads the system refuses to start leave their pieces to the
//    ones that run.
//  - Every piece runs, also once another has failed: a piece owns no
//    clean-up of the others. Then the failure of the lowest-numbered piece
//    that failed is rethrown as itself.
//  - Nothing outlives the call, so the pieces may use the caller's locals
//    by reference; what two pieces share they must guard themselves.
template <typename Piece>
void runSideBySide(std::size_t count, Piece &&piece, std::size_t threads = std::thread::hardware_concurrency())
{
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    const auto takePieces = [&] {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                piece(k);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t extra = std::min(count, std::max<std::size_t>(threads, 1)) - (count > 0 ? 1 : 0);
        helpers.reserve(extra);
        for (std::size_t k = 0; k < extra; ++k) {
            try {
                helpers.emplace_back(takePieces);
            } catch (const std::system_error &) {
                break;
            }
        }
        takePieces();
    }
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace veltrane
