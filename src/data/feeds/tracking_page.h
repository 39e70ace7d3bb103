#pragma once

#include "data/models/book.h"
#include "data/models/book_movement.h"

#include <QList>

#include <functional>
#include <optional>

namespace veltrane {

// Which page of the tracking feed: the copies away from the shelf (only the
// loaned ones with loansOnly) or, in history mode, every movement event.
struct TrackingKey {
    bool history = false;
    bool loansOnly = false;
    int page = 0;

    bool operator==(const TrackingKey &) const = default;
};

struct TrackingKeyHash {
    std::size_t operator()(const TrackingKey &key) const noexcept
    {
        return std::hash<int>()(key.page) * 4 + (key.history ? 2 : 0) + (key.loansOnly ? 1 : 0);
    }
};

// One row of the feed. Away mode: the copy and its single open loan (none
// when it has no open loan, or two that sync has not reconciled yet).
// History mode: the event and its copy (none when the copy is gone or
// deleted).
struct TrackingRow {
    std::optional<Book> book;
    std::optional<BookMovement> movement;
};

struct TrackingPage {
    static constexpr int pageSize = 50;

    QList<TrackingRow> rows;
    // Library copies away from the shelf (with loansOnly: on loan).
    qint64 awayCount = 0;
    // Every stored movement event, also those whose copy is gone.
    qint64 movementCount = 0;
    // The page index shown: the requested one limited to 0 ... last page.
    int page = 0;
    // The rows of the mode shown.
    qint64 total = 0;

    static int lastPage(qint64 total) { return total < 2 ? 0 : int((total - 1) / pageSize); }
};

} // namespace veltrane
