#pragma once

// What one shelf card does besides opening: its actions sheet (move the copy
// to the other list, delete it) and the delete confirmation. The card makes
// one for itself; once the card is gone a pending confirmation does nothing.

#include "data/models/book.h"
#include "features/shelf/book_grid_model.h"
#include "screen/screen_model.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

class ScreenContext;

// Its context is the shelf's: its registry, and the UI host that shows the
// sheet's messages.
class BookCardActions : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // The card's book: the row of the grid with this id.
    Q_PROPERTY(veltrane::BookGridModel *grid READ grid WRITE setGrid NOTIFY bookChanged)
    Q_PROPERTY(qint64 bookId READ bookId WRITE setBookId NOTIFY bookChanged)
    // "Wishlist" or "Library": the list the book would move to.
    Q_PROPERTY(QString otherListName READ otherListName NOTIFY bookChanged)
    // The icon of that list ("favorite_outlined" or "library_books").
    Q_PROPERTY(QString otherListIcon READ otherListIcon NOTIFY bookChanged)

public:
    explicit BookCardActions(QObject *parent = nullptr);
    ~BookCardActions() override;

    BookGridModel *grid() const { return m_grid; }
    void setGrid(BookGridModel *grid);
    qint64 bookId() const { return m_bookId; }
    void setBookId(qint64 id);

    // The book itself, for a card without a grid (tests).
    void setBook(const Book &book);

    // The card's book now, or none.
    std::optional<Book> book() const;
    QString otherListName() const;
    QString otherListIcon() const;

    static BookList otherList(BookList list);
    static QString listName(BookList list);

    // The sheet's move entry: moves the book to the other list, starts a sync
    // pass and tells the user how it went. Returns at once.
    Q_INVOKABLE void moveToOtherList();
    // The sheet's delete entry: asks "Remove book?" and removes the book with
    // an undo when the answer is yes, the card is still shown and the same
    // library is open. Returns at once.
    Q_INVOKABLE void confirmDelete();

    // The same as tasks; _confirmDelete completes with whether the removal ran.
    QCoro::Task<void> _moveToOtherList();
    QCoro::Task<bool> _confirmDelete();

    // The move itself. It does not depend on the card, which usually leaves
    // the page as the book changes lists: it takes the context's registry and
    // UI host at the start and holds both weakly.
    static QCoro::Task<void> moveBook(const ScreenContext *context, Book book, BookList to);

signals:
    void bookChanged();
    // The move finished (either way), for views and tests.
    void moveFinished();
    // The delete confirmation finished; removed says whether the removal ran.
    void deleteFinished(bool removed);

private:
    QPointer<BookGridModel> m_grid;
    qint64 m_bookId = 0;
    std::optional<Book> m_book;
};

} // namespace veltrane
