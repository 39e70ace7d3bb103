#pragma once

#include "data/models/book.h"

#include <QString>

namespace veltrane {

// Why a copy of another library cannot be copied into this one, given how
// many open loans its movement history holds; empty when it can. A loan is
// carried only when exactly one open loan backs it. The review of local
// books shows it and BookRepository::importCopies refuses such a copy.
QString importIssue(const Book &row, qsizetype openLoans);

} // namespace veltrane
