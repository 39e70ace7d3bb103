#pragma once

// What the shelf's selection mode holds: the selected copies (kept across
// paging, search and filter changes), the flags of the one bulk action or
// organization undo that may be in progress, the progress of a run and the
// report export beside it, and the selection bar's texts made from them.

#include "data/models/book.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <optional>

namespace veltrane {

class ShelfSelection {
public:
    bool active() const { return m_active; }
    const QSet<qint64> &ids() const { return m_ids; }
    bool contains(qint64 id) const { return m_ids.contains(id); }
    bool empty() const { return m_ids.isEmpty(); }

    // Entering keeps nothing from before; leaving empties the selection.
    void setActive(bool active);
    void toggle(qint64 id);
    void add(const QList<qint64> &ids);
    void remove(qint64 id) { m_ids.remove(id); }
    void clear();

    // "12 selected", or "3 of 150 completed" while a run writes.
    QString statusText() const;
    // The selected ids that are not among `pageIds`: their count followed by
    // " selected outside this page", or empty when there are none or a run
    // writes.
    QString outsideText(const QList<qint64> &pageIds) const;
    qsizetype outsideCount(const QList<qint64> &pageIds) const;

    // From loading the copies to the end of the run, and during an
    // organization undo.
    bool preparing = false;
    bool running = false;
    qint64 done = 0;
    qint64 total = 0;
    bool bulkCancel = false;
    bool reporting = false;
    bool reportCancel = false;

private:
    bool m_active = false;
    QSet<qint64> m_ids;
};

// The bulk actions; the menu names them "organize", "move", "unread",
// "reading", "read" and "remove".
enum class BulkAction { organize, move, unread, reading, read, remove };

namespace bulk {

// The action of a menu name; none for any other text.
std::optional<BulkAction> actionNamed(const QString &name);
// The entries of the "Actions" menu, [{action, label}] in order; the three
// status entries only on the Library.
QVariantList menuEntries(BookList list);

// The patch of a move or status action on one copy, `nowMs` the current time
// in epoch milliseconds. A move from the Wishlist makes the copy active in
// the Library and dates its acquisition unless it has a date; a status sets
// the start and finish times only where none is set, and "unread" clears
// the finish time (the start stays).
Json patchFor(BulkAction action, BookList from, const Book &copy, qint64 nowMs);

// The organize run's result: "3 copies changed; 0 unchanged; 1 conflicted;
// 0 failed." and, when cancelled, " Remaining copies were cancelled.".
QString organizeResult(qint64 changed, qint64 unchanged, qint64 conflicted, qint64 failed, bool cancelled);

} // namespace bulk

} // namespace veltrane
