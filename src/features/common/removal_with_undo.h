#pragma once

#include "data/models/book.h"

#include <QList>

#include <QCoroFwd>

#include <functional>

namespace veltrane {

class ScreenContext;

struct RemovalOptions {
    // Called with each copy right after it was removed; may be empty.
    std::function<void(const Book &)> onRemoved;
    // Asked before each copy; false stops the removal there. May be empty.
    std::function<bool()> shouldContinue;
};

// Removes the copies one by one (a soft delete that also queues the sync
// mutation), then offers Undo in a snack bar. Completes once the removal loop
// has ended and its messages are queued; the Undo runs later, when pressed.
// The context's registry and UI host are taken at the start and outlive the
// calling page; both are held weakly, so a view that goes meanwhile (a
// library switch) takes its messages with it while the writes still finish.
QCoro::Task<void> removeBooksWithUndo(const ScreenContext *context, QList<Book> books, RemovalOptions options = {});

} // namespace veltrane
