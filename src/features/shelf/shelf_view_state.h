#pragma once

// What a shelf screen narrows its list with: the applied search, the sort,
// the status chips, the nine filters of shelfFilters() and the page's
// offset, plus the insights filter the screen was opened with. It turns them
// into the shelf query, the saved view, the removable chips and the grid's
// key. A plain value: the screen model owns the timers, waits and checks.

#include "data/models/book.h"
#include "data/books/shelf_query.h"
#include "util/json_fwd.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace veltrane {

class ShelfViewState {
public:
    enum SortOption { dateAdded, titleAsc, authorAsc, ratingDesc };

    static constexpr int kPageSize = 100;

    static QString sortName(SortOption sort);
    static QString sortLabel(SortOption sort);
    // The option of that name, or nullopt.
    static std::optional<SortOption> sortFromName(const QString &name);
    static QStringList sortLabels();
    static QString statusLabel(ReadingStatus status);
    // The status chips in their order (unread, reading, read).
    static const QList<ReadingStatus> &chipStatuses();

    BookList list() const { return m.list; }
    void setList(BookList list) { m.list = list; }
    // "unrated", "unvalued", "reading", or empty.
    const QString &insightsFilter() const { return m_insightsFilter; }
    void setInsightsFilter(const QString &filter) { m_insightsFilter = filter; }
    bool insightsView() const;

    const QString &searchText() const { return m.search; }
    void setSearchText(const QString &text) { m.search = text; }
    qint64 offset() const { return m.offset; }
    void setOffset(qint64 offset) { m.offset = offset; }
    SortOption sort() const { return sortFromName(m.sort).value_or(dateAdded); }
    void setSort(SortOption sort) { m.sort = sortName(sort); }
    // In the order they were chosen.
    const QList<ReadingStatus> &statuses() const { return m.statuses; }
    void toggleStatus(ReadingStatus status);
    // The nine filters (and the rest of the query) as fields.
    const ShelfQuery::Fields &fields() const { return m; }
    // The filters of the filter dialog taken from `values`; the others stay.
    void setDialogFilters(const ShelfQuery::Fields &values);

    // Shelf name, location, tag, author, genre or one of the four flags set;
    // the search and the statuses are not advanced filters.
    bool hasAdvancedFilters() const;
    // Anything at all narrows the list: the row of removable chips shows.
    bool narrowed() const;
    // [{key, label}] in display order.
    QVariantList chips() const;
    // Clears exactly what the chip of `key` shows ("search" clears the
    // search text, "status:<name>" that status); false for an unknown key.
    bool removeChip(const QString &key);
    // No search, statuses, filters; the first page.
    void clear();

    // The filters an insights view starts from.
    void applyInsightsFilters();
    // The stored view read leniently: an unknown sort reads as dateAdded,
    // unknown status names and values of the wrong type as unset. An
    // insights view keeps only the sort. The search goes, the unrated flag
    // stays, the offset returns to 0.
    void applySavedView(const Json &view);
    // The saved view: sort, statuses and every stored filter.
    Json savedView() const;

    ShelfQuery query() const;
    // Changes with everything that must show the grid from its top.
    QString gridKey(const std::optional<QString> &scopeId) const;

private:
    ShelfQuery::Fields m{.sort = sortName(dateAdded), .pageSize = kPageSize};
    QString m_insightsFilter;
};

} // namespace veltrane
