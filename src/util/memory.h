#pragma once

// Handing freed heap memory back to the system.

namespace veltrane {

// Returns the allocator's free pages to the system. glibc keeps what a
// large piece of work freed mapped, tens of MB after a big file, unless
// asked; elsewhere this does nothing. It takes milliseconds on a large heap.
void handBackFreedMemory();

} // namespace veltrane
