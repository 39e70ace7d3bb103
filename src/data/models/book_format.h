#pragma once

namespace veltrane {

// What a shop sells for a title. Never stored; compared by identity.
enum class BookFormat { print, ebook, audiobook };

} // namespace veltrane
