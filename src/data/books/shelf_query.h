#pragma once

// ShelfQuery: what one shelf page shows (list, search, sort, filters, page).
// ShelfPage: one page of the result with the number of all matches.

#include "data/models/book.h"

#include <QList>
#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>

namespace veltrane {

// The nine filters of a shelf, the one list every part of the shelf is
// driven from: the query's fields, equality and hash, the saved view, the
// removable chips, the filter dialog and the grid's key. In display order:
//   X(member, kind, stored key, place in the saved view, chip label,
//     dialog label, dialog control's objectName, dialog subtitle)
// A text filter's chip reads its label followed by the value; a flag's chip
// reads its label. A filter without a stored key is never saved; one
// without a dialog label is not in the filter dialog.
#define VELTRANE_SHELF_FILTERS(X)                                                                            \
    X(author, Text, "author", 3, "Author: ", "Author contains", "filter-author", "")                        \
    X(genre, Text, "genre", 4, "Genre: ", "Genre contains", "filter-genre", "")                             \
    X(shelfName, Text, "shelfName", 0, "Shelf: ", "Named shelf (exact)", "filter-shelf", "")               \
    X(physicalLocation, Text, "physicalLocation", 1, "Location: ", "Physical location (exact)",             \
      "filter-location", "")                                                                                 \
    X(tag, Text, "tag", 2, "Tag: ", "Tag (exact)", "filter-tag", "")                                        \
    X(unvalued, Flag, "unvalued", 5, "No current value", "No current value", "filter-unvalued",             \
      "No manual value or current automatic replacement cost.")                                              \
    X(noCover, Flag, "noCover", 6, "No cover", "No cover", "filter-no-cover",                               \
      "Neither a local cover nor a cover URL is selected.")                                                  \
    X(loaned, Flag, "loaned", 7, "Loaned copies", "Loaned copies", "filter-loaned", "")                     \
    X(unrated, Flag, nullptr, -1, "Unrated copies", nullptr, nullptr, nullptr)

// The members of ShelfQuery::Fields, texts and flags declared apart so the
// statuses keep their place between them.
#define VELTRANE_SHELF_TEXT_MEMBER(name, kind, ...) VELTRANE_SHELF_TEXT_MEMBER_##kind(name)
#define VELTRANE_SHELF_TEXT_MEMBER_Text(name) QString name{};
#define VELTRANE_SHELF_TEXT_MEMBER_Flag(name)
#define VELTRANE_SHELF_FLAG_MEMBER(name, kind, ...) VELTRANE_SHELF_FLAG_MEMBER_##kind(name)
#define VELTRANE_SHELF_FLAG_MEMBER_Text(name)
#define VELTRANE_SHELF_FLAG_MEMBER_Flag(name) bool name = false;

class ShelfQuery {
public:
    static constexpr int kDefaultPageSize = 100;

    struct Fields {
        BookList list = BookList::library;
        QString search{};           // as typed, untrimmed; empty for none
        QString sort{};             // "titleAsc", "authorAsc", "ratingDesc"; anything else: newest first
        VELTRANE_SHELF_FILTERS(VELTRANE_SHELF_TEXT_MEMBER)
        QList<ReadingStatus> statuses{}; // empty for all; repeats are dropped
        VELTRANE_SHELF_FILTERS(VELTRANE_SHELF_FLAG_MEMBER)
        bool includeLoaned = false; // library list: loaned copies beside active ones
        int pageSize = kDefaultPageSize;
        qint64 offset = 0;          // index of the page's first row
    };

    ShelfQuery() : ShelfQuery(Fields{}) {}
    explicit ShelfQuery(Fields fields);

    BookList list() const { return m.list; }
    const QString &search() const { return m.search; }
    const QString &sort() const { return m.sort; }
#define VELTRANE_SHELF_FILTER_GETTER(name, ...) const auto &name() const { return m.name; }
    VELTRANE_SHELF_FILTERS(VELTRANE_SHELF_FILTER_GETTER)
#undef VELTRANE_SHELF_FILTER_GETTER
    // Without repeats, in the order first given (the order their values are bound in).
    const QList<ReadingStatus> &statuses() const { return m.statuses; }
    bool includeLoaned() const { return m.includeLoaned; }
    int pageSize() const { return m.pageSize; }
    qint64 offset() const { return m.offset; }

    const Fields &fields() const { return m; }

    // Equal when every field but pageSize is equal, the statuses compared as
    // sets (the order they were added in does not count).
    bool operator==(const ShelfQuery &other) const;

private:
    Fields m;
};

// Agrees with operator==: the statuses enter sorted, pageSize not at all.
size_t qHash(const ShelfQuery &query, size_t seed = 0);

// One row of VELTRANE_SHELF_FILTERS, for code that walks every filter.
struct ShelfFilter {
    enum Kind { Text, Flag };

    const char *key;         // the member's name: chip key, draft property
    Kind kind;
    const char *storedKey;   // key in the saved view; null: never saved
    int storedPlace;         // its place among the saved view's filters
    const char *chipLabel;
    const char *dialogLabel; // null: not in the filter dialog
    const char *dialogKey;   // objectName of its dialog control
    const char *dialogHint;  // a switch's subtitle; empty for none
    QString ShelfQuery::Fields::*text; // for Text
    bool ShelfQuery::Fields::*flag;    // for Flag

    bool inDialog() const { return dialogLabel != nullptr; }
    // Set: a text that is not empty, a flag that is on.
    bool isSet(const ShelfQuery::Fields &f) const { return kind == Text ? !(f.*text).isEmpty() : f.*flag; }
    void clear(ShelfQuery::Fields &f) const
    {
        if (kind == Text)
            (f.*text).clear();
        else
            f.*flag = false;
    }
    void copy(const ShelfQuery::Fields &from, ShelfQuery::Fields &to) const
    {
        if (kind == Text)
            to.*text = from.*text;
        else
            to.*flag = from.*flag;
    }
    bool same(const ShelfQuery::Fields &a, const ShelfQuery::Fields &b) const
    {
        return kind == Text ? a.*text == b.*text : a.*flag == b.*flag;
    }
    // The chip's text while the filter is set.
    QString chip(const ShelfQuery::Fields &f) const
    {
        return kind == Text ? QString::fromUtf8(chipLabel) + f.*text : QString::fromUtf8(chipLabel);
    }
};

// The nine filters in display order.
const std::array<ShelfFilter, 9> &shelfFilters();

// One page of a shelf. It has no equality: a new page is a new value.
class ShelfPage {
public:
    ShelfPage() = default;
    ShelfPage(QList<Book> books, qint64 total, qint64 offset)
        : m_books(std::move(books)), m_total(total), m_offset(offset)
    {
    }

    // At most one page of copies, in the page's order.
    const QList<Book> &books() const { return m_books; }
    // The number of all copies that match the query.
    qint64 total() const { return m_total; }
    // The query's offset.
    qint64 offset() const { return m_offset; }

private:
    QList<Book> m_books;
    qint64 m_total = 0;
    qint64 m_offset = 0;
};

} // namespace veltrane

template <>
struct std::hash<veltrane::ShelfQuery> {
    std::size_t operator()(const veltrane::ShelfQuery &query) const noexcept { return veltrane::qHash(query); }
};
