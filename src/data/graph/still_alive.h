#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace veltrane {

// Handed by a registry entry to a service it builds: true while the entry is
// not disposed and its current computation is the one that made the service;
// false for good once the entry recomputes or is dropped. Long work checks it
// between steps and stops when it turns false. Safe to call from any thread.
// A flag read without asking; InterfaceCheck (db/interface_check.h) asks the interface and waits.
using StillAliveCheck = std::function<bool()>;

// The flag behind the checks of one computation.
class Liveness {
public:
    Liveness() : m_alive(std::make_shared<std::atomic<bool>>(true)) {}

    StillAliveCheck check() const
    {
        return [alive = m_alive] { return alive->load(std::memory_order_acquire); };
    }
    bool alive() const { return m_alive->load(std::memory_order_acquire); }
    // Turns every check handed out so far false, for good.
    void end() { m_alive->store(false, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> m_alive;
};

} // namespace veltrane
