#include "util/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace veltrane {

void handBackFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace veltrane
