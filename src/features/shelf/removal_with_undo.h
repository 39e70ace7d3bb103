#pragma once

#include "data/models/book.h"

#include <QList>

#include <QCoroFwd>

#include <functional>

namespace veltrane {

class ProviderRegistry;
class UiHost;

struct RemovalOptions {
    // Called with each copy right after it was removed; may be empty.
    std::function<void(const Book &)> onRemoved;
    // Asked before each copy; false stops the removal there. May be empty.
    std::function<bool()> shouldContinue;
};

// Removes the copies one by one (a soft delete that also queues the sync
// mutation), then offers Undo in a snack bar. Completes once the removal loop
// has ended and its messages are queued; the Undo runs later, when pressed.
// ui and registry must outlive the removal and its Undo snack bar (the view's
// UiHost and the process registry do).
QCoro::Task<void> removeBooksWithUndo(UiHost *ui, ProviderRegistry *registry, QList<Book> books,
                                      RemovalOptions options = {});

} // namespace veltrane
