#!/usr/bin/env bash
# Builds every benchmark of bench/ in a Release tree of its own and runs each
# one once, one iteration (bench/support/smoke_mode.h), so that none rots;
# ./test builds none of them. The figures of this run measure nothing: measure
# in a Release tree configured with -DVELTRANE_BUILD_BENCH=ON alone.
# Usage: scripts/bench-smoke.sh [regex of benchmark programs, default all]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/env.sh
BUILD="$ROOT/build/bench-smoke"
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELTRANE_BUILD_TESTS=OFF \
  -DVELTRANE_BUILD_BENCH=ON -DVELTRANE_BENCH_SMOKE=ON

export QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
# The benchmarks that start the real application share one X server.
source scripts/xvfb.sh
start_xvfb

pattern="${1:-.}"
ran=0
failed=()
for source in bench/*_bench.cpp; do
  name="$(basename "$source" .cpp)"
  [[ "$name" =~ $pattern ]] || continue
  ran=$((ran + 1))
  echo "== $name"
  if [ ! -x "$BUILD/bench/$name" ]; then
    echo "ERROR: $name was not built" >&2
    failed+=("$name")
  elif ! "$BUILD/bench/$name" --benchmark_min_time=0.000001 --benchmark_repetitions=1; then
    failed+=("$name")
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "ERROR: no benchmark matches \"$pattern\"" >&2
  exit 1
fi
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "All $ran benchmarks ran."
