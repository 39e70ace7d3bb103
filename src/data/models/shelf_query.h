#pragma once

// ShelfQuery: what one shelf page shows (list, search, sort, filters, page).
// ShelfPage: one page of the result with the number of all matches.

#include "data/models/book.h"

#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <initializer_list>

namespace veltrane {

class ShelfQuery {
public:
    static constexpr int kDefaultPageSize = 100;

    struct Fields {
        BookList list = BookList::library;
        QString search{};           // as typed, untrimmed; empty for none
        QString sort{};             // "titleAsc", "authorAsc", "ratingDesc"; anything else: newest first
        QString author{};           // author-contains filter
        QString genre{};            // category-contains filter
        QString shelfName{};        // exact named shelf
        QString physicalLocation{}; // exact physical location
        QString tag{};              // exact tag
        QList<ReadingStatus> statuses{}; // empty for all; repeats are dropped
        bool unvalued = false;      // only copies without a current value
        bool noCover = false;       // only copies without any cover
        bool loaned = false;        // only loaned copies
        bool unrated = false;       // only copies without a rating
        bool includeLoaned = false; // library list: loaned copies beside active ones
        int pageSize = kDefaultPageSize;
        qint64 offset = 0;          // index of the page's first row
    };

    ShelfQuery() : ShelfQuery(Fields{}) {}
    explicit ShelfQuery(Fields fields);

    BookList list() const { return m.list; }
    const QString &search() const { return m.search; }
    const QString &sort() const { return m.sort; }
    const QString &author() const { return m.author; }
    const QString &genre() const { return m.genre; }
    const QString &shelfName() const { return m.shelfName; }
    const QString &physicalLocation() const { return m.physicalLocation; }
    const QString &tag() const { return m.tag; }
    // Without repeats, in the order first given (the order their values are bound in).
    const QList<ReadingStatus> &statuses() const { return m.statuses; }
    bool unvalued() const { return m.unvalued; }
    bool noCover() const { return m.noCover; }
    bool loaned() const { return m.loaned; }
    bool unrated() const { return m.unrated; }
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
