#pragma once

// What the pager and the header of a shelf show for the page on screen, and
// the jump dialog's numbers. Pages hold 100 copies; the offset of a page is a
// multiple of that.

#include "data/models/book.h"
#include "data/books/shelf_query.h"

#include <QString>

#include <optional>

namespace veltrane {

class ShelfPaging {
public:
    static constexpr int kPageSize = 100;

    // The number of pages for a total (at least 0).
    static qint64 pageCount(qint64 total);
    // "" when the text is a whole page number from 1 to pages (blanks
    // around it allowed), else the message the jump field shows.
    static QString jumpError(const QString &text, qint64 pages);
    // The jump field's label, "Page (1–<pages>)".
    static QString jumpFieldLabel(qint64 pages);

    // `page` is the page on screen, if any; `running` a bulk run that
    // paging waits for.
    ShelfPaging(const std::optional<ShelfPage> &page, bool running) : m_page(page), m_running(running) {}

    bool pagerShown() const;
    bool previousEnabled() const;
    bool nextEnabled() const;
    qint64 previousOffset() const;
    qint64 nextOffset() const;
    // "Page <p> of <n> · Jump".
    QString jumpLabel() const;
    // The jump field's starting text: the page on screen.
    static QString jumpFieldText(qint64 offset);
    // "<first>–<last> OF <total> BOOKS|WISHES[ · FILTERED]".
    QString headerText(BookList list, bool filtered) const;

private:
    const std::optional<ShelfPage> &m_page;
    bool m_running;
};

} // namespace veltrane
