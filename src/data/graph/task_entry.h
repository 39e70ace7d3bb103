#pragma once

#include "data/graph/provider_entries.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>
#include <utility>

namespace veltrane {

// An asynchronous entry computed by a task. Each computation starts the task
// anew and keeps offering the previous value while it runs; a result that
// arrives after a newer computation started is dropped. `start` watches the
// inputs synchronously through its reader and returns the task (a coroutine
// that takes what it needs as parameters); raising there fails the entry at
// once. Returning nullopt means the inputs are not ready: the entry stays
// loading until a watched input publishes.
template <typename T>
class TaskEntry : public AsyncEntry<T> {
public:
    using Start = std::function<std::optional<QCoro::Task<T>>(EntryReader &reader)>;

    TaskEntry(ProviderGraph &graph, QString name, Start start, QObject *parent = nullptr)
        : AsyncEntry<T>(graph, std::move(name), parent), m_start(std::move(start))
    {
    }

protected:
    void recompute() override
    {
        const quint64 computation = this->beginComputation();
        this->publishLoading();
        if (!this->isCurrent(computation))
            return;
        std::optional<QCoro::Task<T>> task;
        try {
            EntryReader r = this->reader();
            task = m_start(r);
        } catch (...) {
            this->publishFailure(std::current_exception());
            return;
        }
        if (task)
            settle(computation, std::move(*task));
    }

private:
    QCoro::Task<> settle(quint64 computation, QCoro::Task<T> task)
    {
        QPointer<TaskEntry> self(this);
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        if (!self || !isCurrent(computation))
            co_return;
        if (error)
            this->publishFailure(error);
        else
            this->publishValue(std::move(*value));
    }
    bool isCurrent(quint64 computation) const { return AsyncEntry<T>::isCurrent(computation); }

    Start m_start;
};

} // namespace veltrane
