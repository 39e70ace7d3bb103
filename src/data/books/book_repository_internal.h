#pragma once

// Pieces shared by the files of BookRepository. Not for use outside it.

#include <QString>

#include <optional>

namespace veltrane::repository_detail {

// FormatError for an ISBN that is not blank and has no canonical ISBN-13.
void checkIsbn(const std::optional<QString> &isbn);

// The next updatedAt of a row: now, or stored + 1 when stored is not earlier.
qint64 nextUpdatedAt(qint64 stored);

qint64 currentTimeMs();

} // namespace veltrane::repository_detail
