#pragma once

// The async toolkit: awaiting a QFuture as a task, and letting a task run on
// without an awaiter. It brings in QCoro's task and future headers: include
// it from .cpp files; headers name tasks through <QCoroFwd>.

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QString>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace veltrane {

// The task that awaits `future` and yields its result; the future's exception
// arrives in the awaiting coroutine with its own type. A plain function that
// returns this hands its job over at once: only values cross to the worker,
// the object that started the job may go away meanwhile, and no temporary
// lives inside a co_await expression (g++ 12 destroys some of those twice).
template <typename T>
QCoro::Task<T> toTask(QFuture<T> future)
{
    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

// Told of the failure of a task nobody awaits.
using ErrorReporter = std::function<void(std::exception_ptr error)>;

// A reporter that writes "<what>: <error text>" as a warning.
ErrorReporter warnOnFailure(QString what);

namespace detail {
template <typename T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, ErrorReporter report)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (report)
            report(std::current_exception());
    }
}
} // namespace detail

// Lets `task` run on without an awaiter, its result dropped. An exception in
// a task nobody awaits would be lost: its failure goes to `report` instead.
// What the task touches after its first suspension must be guarded (QPointer)
// or owned by the task itself.
template <typename T>
void detach(QCoro::Task<T> task, ErrorReporter report)
{
    detail::runDetached(std::move(task), std::move(report));
}

// detach(start(), report), where `start` raising before it returns a task is
// reported the same way.
template <typename Start>
    requires std::is_invocable_v<Start &>
void detach(Start &&start, ErrorReporter report)
{
    try {
        detach(std::invoke(std::forward<Start>(start)), report);
    } catch (...) {
        if (report)
            report(std::current_exception());
    }
}

} // namespace veltrane
