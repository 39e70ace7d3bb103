#pragma once

// The "Track this copy" dialog: where the user records that an active copy
// left the shelf (lent, sold, given away, donated, lost). The editor does all
// of its own writing and keeps its unsaved input as a recovery draft on this
// device, so that a crash or an accidental close loses nothing for a day.

#include "data/models/book.h"

#include <QCoroFwd>

namespace veltrane {

class ScreenContext;

// Shows the movement editor for `book` (an active copy of the open library)
// as a dialog that a tap outside does not dismiss, and completes once it has
// closed. It gives nothing back: the caller re-reads the copy from its own
// watches.
QCoro::Task<void> showMovementEditor(ScreenContext *context, Book book);

} // namespace veltrane
