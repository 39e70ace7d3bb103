#pragma once

// The kinds of registry entry: plain values, asynchronous values and state
// holders. Streams (stream_entry.h), task-backed asynchronous values
// (task_entry.h) and families (family.h) build on these.

#include "data/graph/async_value.h"
#include "data/graph/provider_node.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace veltrane {

// An entry whose value is observed as loading, value or failure. Subclasses
// publish through the protected functions; every publication is a change.
template <typename T>
class AsyncEntry : public ProviderNode {
public:
    using ProviderNode::ProviderNode;

    const AsyncValue<T> &state() const
    {
        ensureBuilt();
        return m_state;
    }

protected:
    // Loading, keeping the value offered so far. Nothing new while loading.
    void publishLoading()
    {
        if (m_state.isLoading())
            return;
        m_state = m_state.reloading();
        publish();
    }
    void publishValue(T value)
    {
        m_state = AsyncValue<T>::data(std::move(value));
        publish();
    }
    void publishFailure(std::exception_ptr error)
    {
        m_state = m_state.failed(std::move(error));
        publish();
    }

private:
    AsyncValue<T> m_state = AsyncValue<T>::loading();
};

// An entry whose value is computed synchronously from the inputs its build
// watches. A build that raises leaves the entry failed: value() then raises
// the same error (and the entry still recomputes when a watched input
// publishes).
template <typename T>
class PlainEntry : public ProviderNode {
public:
    // Reads its inputs through the reader, which also hands out the current
    // still-alive check for the service the build makes.
    using Build = std::function<T(EntryReader &reader)>;
    using Dispose = std::function<void(T &)>;

    PlainEntry(ProviderGraph &graph, QString name, Build build, Dispose dispose = {}, QObject *parent = nullptr)
        : ProviderNode(graph, std::move(name), parent), m_build(std::move(build)), m_dispose(std::move(dispose))
    {
    }

    // The value; raises the build's error when the build failed.
    const T &value() const
    {
        ensureBuilt();
        if (m_error)
            std::rethrow_exception(m_error);
        return m_value;
    }
    bool hasError() const
    {
        ensureBuilt();
        return static_cast<bool>(m_error);
    }
    std::exception_ptr error() const
    {
        ensureBuilt();
        return m_error;
    }

protected:
    void recompute() override
    {
        disposeValue();
        beginComputation();
        try {
            EntryReader r = reader();
            m_value = m_build(r);
            m_error = nullptr;
        } catch (...) {
            m_value = T();
            m_error = std::current_exception();
        }
        publish();
    }
    void disposeValue() override
    {
        if (m_dispose && !m_error && computation() > 0)
            m_dispose(m_value);
        m_value = T();
    }

private:
    Build m_build;
    Dispose m_dispose;
    T m_value{};
    std::exception_ptr m_error;
};

// An entry that owns a state holder: an object whose state readers observe
// and whose operations publish new states. `onBuild` runs at the first build
// and again whenever an input it watched publishes (the holder's own
// rebuild); every change the holder announces is published. The holder
// itself stays the same object for the entry's whole life.
template <typename Holder>
class StateHolderEntry : public ProviderNode {
public:
    using OnBuild = std::function<void(Holder &, EntryReader &reader)>;

    template <typename Signal>
    StateHolderEntry(ProviderGraph &graph, QString name, std::unique_ptr<Holder> holder, Signal changeSignal,
                     OnBuild onBuild = {}, QObject *parent = nullptr)
        : ProviderNode(graph, std::move(name), parent), m_holder(std::move(holder)), m_onBuild(std::move(onBuild))
    {
        QObject::connect(m_holder.get(), changeSignal, this, [this] {
            if (!isDisposed())
                publish();
        });
    }

    Holder *holder() const
    {
        ensureBuilt();
        return m_holder.get();
    }

protected:
    void recompute() override
    {
        beginComputation();
        if (m_onBuild) {
            EntryReader r = reader();
            m_onBuild(*m_holder, r);
        }
    }

private:
    std::unique_ptr<Holder> m_holder;
    OnBuild m_onBuild;
};

} // namespace veltrane
