#pragma once

#include <exception>
#include <optional>
#include <utility>

namespace veltrane {

enum class AsyncState { loading, value, failure };

// The state of an asynchronous value: loading, a value, or a failure. A value
// that is recomputing keeps offering the value it had (loading with a
// previous value), and a failure keeps the previous value beside its error,
// so screens can go on showing what they showed until the new value stands.
template <typename T>
class AsyncValue {
public:
    static AsyncValue loading() { return AsyncValue(AsyncState::loading, std::nullopt, nullptr); }
    static AsyncValue data(T value)
    {
        return AsyncValue(AsyncState::value, std::optional<T>(std::move(value)), nullptr);
    }
    static AsyncValue failure(std::exception_ptr error, std::optional<T> previous = std::nullopt)
    {
        return AsyncValue(AsyncState::failure, std::move(previous), std::move(error));
    }

    // Loading again, keeping whatever value this one offers.
    AsyncValue reloading() const { return AsyncValue(AsyncState::loading, m_value, nullptr); }
    // A failure that keeps whatever value this one offers.
    AsyncValue failed(std::exception_ptr error) const
    {
        return AsyncValue(AsyncState::failure, m_value, std::move(error));
    }

    AsyncState state() const { return m_state; }
    bool isLoading() const { return m_state == AsyncState::loading; }
    bool hasError() const { return m_state == AsyncState::failure; }
    // True when a value is offered: the current one, or the previous one
    // while loading or beside a failure.
    bool hasValue() const { return m_value.has_value(); }
    // Settled: a value or a failure, not loading.
    bool isSettled() const { return m_state != AsyncState::loading; }

    const T &value() const { return *m_value; }
    const std::optional<T> &valueOrNone() const { return m_value; }
    const std::exception_ptr &error() const { return m_error; }

private:
    AsyncValue(AsyncState state, std::optional<T> value, std::exception_ptr error)
        : m_state(state), m_value(std::move(value)), m_error(std::move(error))
    {
    }

    AsyncState m_state;
    std::optional<T> m_value;
    std::exception_ptr m_error;
};

} // namespace veltrane
