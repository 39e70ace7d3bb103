#pragma once

// Handing freed heap memory back to the system.

#include <memory>

namespace veltrane {

// Returns the allocator's free pages to the system. glibc keeps what a
// large piece of work freed mapped, tens of MB after a big file, unless
// asked; elsewhere this does nothing. It takes milliseconds on a large heap.
void handBackFreedMemory();

// A block of the calling thread's heap, for data that threads of a pool
// make and another thread frees later. glibc gives the free top of a
// thread's own heap back only as a large block of that heap is freed, never
// in handBackFreedMemory: held with the data and released after it, the
// mark is that block. Calls on one thread share a mark while it is held.
// Empty elsewhere.
std::shared_ptr<void> heapMarkOfThisThread();

} // namespace veltrane
