#pragma once

// The open library in figures, as the insights screen shows it.

#include "data/models/book.h"

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace veltrane {

// An owned book is a live copy of the library list that is on the shelf or
// lent (not sold, gifted, donated or lost).
struct InsightsSummary {
    qint64 total = 0;    // live copies, both lists, any ownership state
    qint64 owned = 0;
    qint64 wishlist = 0; // live wishlist copies, any ownership state
    qint64 read = 0;     // owned, by reading status
    qint64 reading = 0;
    qint64 unread = 0;
    qint64 loaned = 0;
    qint64 valued = 0;     // owned copies with a value in cents
    qint64 totalMinor = 0; // the sum of those values in US cents
    qint64 rated = 0;      // owned copies rated above 0
    qint64 series = 0;     // distinct non-empty series texts of owned copies
    qint64 pagesOwned = 0;
    qint64 pagesRead = 0;
    // At most 5 (text, count) pairs each, in rank order.
    QList<QPair<QString, qint64>> topAuthors;
    QList<QPair<QString, qint64>> topGenres;
    std::optional<Book> nextRead;
};

} // namespace veltrane
