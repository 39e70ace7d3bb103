#pragma once

// Forced into every benchmark of a smoke build (VELTRANE_BENCH_SMOKE, which
// scripts/bench-smoke.sh configures): each benchmark runs one iteration, once,
// so that all of them are built and run in a few minutes and none rots. The
// library offers no command-line flag that overrides the counts a benchmark
// sets itself, so the two setters are narrowed here, after its header.
// A smoke run's figures measure nothing.

#include <benchmark/benchmark.h>

#define Iterations(count) Iterations(1)
#define Repetitions(count) Repetitions(1)
