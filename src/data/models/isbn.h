#pragma once

#include <QString>
#include <optional>

namespace veltrane {

// The canonical ISBN-13 of a typed, scanned, stored or reported ISBN, or
// nullopt when the text is no valid ISBN-10 or ISBN-13. ISBNs are stored as
// entered; every comparison of editions goes through this form.
std::optional<QString> canonicalIsbn13(const std::optional<QString> &text);

// Raise it with every change to what canonicalIsbn13 returns: forms stored
// from it (the shelf facts) are then worked out again.
inline constexpr int kCanonicalIsbn13Version = 1;

} // namespace veltrane
