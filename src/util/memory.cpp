#include "util/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdlib>

namespace veltrane {

#ifdef __GLIBC__
namespace {

// glibc raises its trim threshold as it frees large blocks, up to 64 MB,
// and a thread's heap keeps a free top below the threshold. At the default,
// fixed, every heap gives back what it frees. Set as the program starts.
const bool kThresholdsFixed = [] {
    constexpr int kDefault = 128 * 1024;
    return mallopt(M_MMAP_THRESHOLD, kDefault) == 1 && mallopt(M_TRIM_THRESHOLD, kDefault) == 1;
}();

// Above the size whose free makes glibc trim the block's heap (64 KiB),
// below the one it maps on its own (the threshold above).
constexpr std::size_t kMarkBytes = 96 * 1024;

} // namespace
#endif

void handBackFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::shared_ptr<void> heapMarkOfThisThread()
{
#ifdef __GLIBC__
    thread_local std::weak_ptr<void> held;
    if (std::shared_ptr<void> mark = held.lock())
        return mark;
    void *block = std::malloc(kMarkBytes);
    if (!block)
        return {};
    std::shared_ptr<void> mark(block, [](void *p) { std::free(p); });
    held = mark;
    return mark;
#else
    return {};
#endif
}

} // namespace veltrane
