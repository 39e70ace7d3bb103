#pragma once

// One unsaved movement of the movement editor, as kept on this device for
// recovery. A draft is never a record: restoring it fills the editor again
// and nothing else, so its texts are kept exactly as typed (not trimmed).

#include "data/models/book.h"
#include "util/json_fwd.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace veltrane {

struct MovementDraft {
    static constexpr qsizetype kMaxRevisionLength = 100;
    static constexpr qsizetype kMaxDestinationBytes = 2048;
    static constexpr qsizetype kMaxNotesBytes = 32768;
    static constexpr qsizetype kMaxAmountBytes = 256;
    static constexpr int kFirstYear = 1900;
    static constexpr int kLastYear = 2200;

    // The editor revision that produced it (a UUID text).
    QString revision;
    // Any state but active.
    OwnershipState state = OwnershipState::loaned;
    // Local date-times.
    QDateTime event;
    std::optional<QDateTime> due;
    QString destination;
    QString notes;
    QString amount;

    // {"revision", "state", "event", "due", "destination", "notes", "amount"}
    // in this order; the times as ISO-8601 local date-times without a zone.
    Json toJson() const;
    // Reads and checks that form. FormatError "Invalid movement draft." for
    // an active state or a date outside the years 1900 to 2200 (or one that
    // does not read as a date-time), FormatError "Draft is too large. Shorten
    // the input." for a text over its limit, TypeError for a missing or
    // non-text value.
    static MovementDraft parse(const Json &object);

    // The time as the drafts store it: "2026-12-14T09:30:00.250".
    static QString formatTime(const QDateTime &time);

    friend bool operator==(const MovementDraft &, const MovementDraft &) = default;
};

} // namespace veltrane
