#pragma once

// The shared main of the benchmarks (bench_main.cpp), for a benchmark whose
// state outlives one run.

#include <functional>
#include <memory>
#include <utility>

namespace veltrane::bench {

// Runs `release` once the benchmarks have run, while the application object
// still stands: state kept across runs (databases, screen models, fake
// servers) that must end before Qt does. Hooks run in the reverse order of
// their registration.
void atBenchmarksEnd(std::function<void()> release);

// The state in `slot`, made from `args` on first use and let go at the end.
template <class T, class... Args>
T &keptAcrossRuns(std::unique_ptr<T> &slot, Args &&...args)
{
    if (!slot) {
        slot = std::make_unique<T>(std::forward<Args>(args)...);
        atBenchmarksEnd([&slot] { slot.reset(); });
    }
    return *slot;
}

} // namespace veltrane::bench
