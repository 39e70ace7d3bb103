#pragma once

// Runs a coroutine to completion on a local event loop, rethrowing its failure
// with its own type. QCoro::waitFor never returns for a task that throws.
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace veltrane::test {

namespace detail {
template <typename T>
struct TaskOutcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

// The outcome is shared with the caller: a task that outlives its caller's
// time limit still finds it when it ends, instead of a dead stack frame.
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> out)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->value = true;
        } else {
            out->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
    if (out->loop)
        out->loop->quit();
}
} // namespace detail

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    auto shared = std::make_shared<detail::TaskOutcome<T>>();
    detail::TaskOutcome<T> &out = *shared;
    QEventLoop loop;
    out.loop = &loop;
    auto driver = detail::drive<T>(std::move(task), shared);
    if (!out.done) {
        // A timer that goes with the loop: a single-shot one would stay
        // registered for the whole timeout, and thousands of runs (a
        // benchmark's) would slow every timer operation.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(timeout);
        loop.exec();
    }
    out.loop = nullptr;
    if (!out.done)
        throw std::runtime_error("runTask: the task did not finish in time");
    if (out.error)
        std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*out.value);
}

// Processes events until pred() holds or the time runs out; returns pred().
// The default limit holds for the steps that take a second or two on a quiet
// machine: under the sanitizers on a loaded two-core one they took up to
// twenty (an application window's start, a library opening).
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Lets posted events and short timers run for about `ms` milliseconds.
inline void settleEvents(int ms = 50)
{
    waitUntil([] { return false; }, std::chrono::milliseconds(ms));
}

} // namespace veltrane::test
