#pragma once

// The shared main of the benchmarks (bench_main.cpp), for a benchmark whose
// state outlives one run.

#include <functional>

namespace veltrane::bench {

// Runs `release` once the benchmarks have run, while the application object
// still stands: state kept across runs (databases, screen models, fake
// servers) that must end before Qt does. Hooks run in the reverse order of
// their registration.
void atBenchmarksEnd(std::function<void()> release);

} // namespace veltrane::bench
