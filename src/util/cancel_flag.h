#pragma once

// The stop request of worker work (util/worker_runner.h), alone: light
// enough for headers that hand a flag around.

#include <atomic>
#include <memory>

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

} // namespace veltrane
