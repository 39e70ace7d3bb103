// The main of every benchmark that needs nothing but an event loop. A
// benchmark with set-up of its own defines main itself; the linker then never
// takes this one from the static support library.
#include "bench_main.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

namespace veltrane::bench {

namespace {
std::vector<std::function<void()>> &endHooks()
{
    static std::vector<std::function<void()>> hooks;
    return hooks;
}
} // namespace

void atBenchmarksEnd(std::function<void()> release)
{
    endHooks().push_back(std::move(release));
}

} // namespace veltrane::bench

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::vector<std::function<void()>> &hooks = veltrane::bench::endHooks();
    while (!hooks.empty()) {
        std::function<void()> release = std::move(hooks.back());
        hooks.pop_back();
        release();
    }
    return 0;
}
